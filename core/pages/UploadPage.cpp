/*
 * Builds the upload page by joining fixed HTML, CSS and script with the few parts that depend on
 * the brand. In the browser, picked and dropped files take one path: enqueue() makes a row for
 * each file, pump() starts waiting items while fewer than two are active, and an ended request
 * lowers that count and calls pump() again. Separately, poll() fetches the server's status and
 * apply() opens or closes the controls by it. The script finds its elements by id, so markup,
 * styles and script share one set of names.
 */
#include "core/pages/UploadPage.h"

#include "core/pages/ViewerPage.h"

namespace vantorel::UploadPage {
namespace {

// Stops inside the open title element, so the title text must be appended directly after it. The
// policy stands before the style and script elements because a policy in a meta element governs
// only what follows it. Here connect-src 'self' is what lets the script send its PUT requests and
// ask for the status; without it, default-src 'none' would refuse both.
constexpr std::string_view kHead =
    "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<meta "
    "name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<meta "
    "http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; img-src 'self'; "
    "font-src 'self'; style-src 'unsafe-inline'; script-src 'unsafe-inline'; connect-src "
    "'self'\">\n<title>";

// Begins with the end of a rule that html() leaves open after the font list, so the joined text
// reads "font: 14px", the families, then "; }". The classes over, disabled, label and status are
// set by kScript, and the ids come from the form markup and top(); a rename has to be made in both
// places. The constant also closes the head and opens the body.
constexpr std::string_view kStyles =
    "; }\n"
    "  body { display: flex; flex-direction: column; align-items: center; padding: 24px 16px "
    "48px; box-sizing: border-box; gap: 16px; }\n"
    "  #logo { width: min(160px, 40vw); height: auto; }\n"
    "  #brandname { font-size: 18px; font-weight: 600; letter-spacing: 0.04em; }\n"
    "  h1 { font-size: 22px; font-weight: 600; margin: 0; }\n"
    "  #closed { color: #e2791b; font-size: 15px; text-align: center; }\n"
    "  #closed[hidden] { display: none; }\n"
    "  #form { width: min(480px, 100%); display: flex; flex-direction: column; gap: 12px; }\n"
    "  label { font-size: 13px; color: rgba(255, 255, 255, 0.7); }\n"
    "  #name { font: inherit; background: #1c1c1c; color: #eee; border: 1px solid #333; "
    "border-radius: 6px; padding: 8px 10px; }\n"
    "  #drop { border: 2px dashed #444; border-radius: 10px; padding: 28px 16px; text-align: "
    "center; }\n"
    "  #drop.over { border-color: #6aa9ff; }\n"
    "  #drop.disabled { opacity: 0.5; }\n"
    "  #pick { font: inherit; background: #2a2a2a; color: #eee; border: 1px solid #444; "
    "border-radius: 6px; padding: 6px 12px; cursor: pointer; }\n"
    "  #queue { list-style: none; margin: 0; padding: 0; display: flex; flex-direction: column; "
    "gap: 8px; }\n"
    "  #queue li { display: flex; flex-direction: column; gap: 4px; background: #1a1a1a; "
    "border-radius: 6px; padding: 8px 10px; }\n"
    "  #queue .label { font-size: 13px; word-break: break-all; }\n"
    "  #queue progress { width: 100%; }\n"
    "  #queue .status { font-size: 12px; color: rgba(255, 255, 255, 0.6); }\n"
    "  #total { font-size: 13px; color: rgba(255, 255, 255, 0.6); }\n"
    "  #total[hidden] { display: none; }\n"
    "</style>\n</head>\n<body>\n";

// The body markup up to the picker's accept list, and what follows it.
constexpr std::string_view kFormStart =
    "\n<h1>Send your photos</h1>\n"
    "<div id=\"closed\" hidden>Uploads are closed right now, ask your Pro to open them</div>\n"
    "<div id=\"form\">\n"
    "  <label for=\"name\">Your name</label>\n"
    "  <input id=\"name\" type=\"text\" autocomplete=\"name\">\n"
    "  <div id=\"drop\">Drop photos here or <button id=\"pick\" type=\"button\">Choose "
    "photos</button><input id=\"file-input\" type=\"file\" multiple accept=\"";

// The leading quote ends the accept attribute that kFormStart leaves open. The file input is
// hidden because the "Choose photos" button clicks it from the script. The list and the total line
// start empty: makeItem() adds the rows and apply() writes the total.
constexpr std::string_view kFormEnd =
    "\" hidden></div>\n"
    "</div>\n"
    "<ul id=\"queue\"></ul>\n"
    "<div id=\"total\" hidden></div>\n";

// Queue and pump (two at a time), PUT with progress, the 503 retry, the remembered name and the
// upload-status poll.
constexpr std::string_view kScript =
    "<script>\n"
    "(function () {\n"
    "  var nameInput = document.getElementById(\"name\");\n"
    "  var drop = document.getElementById(\"drop\");\n"
    "  var pick = document.getElementById(\"pick\");\n"
    "  var fileInput = document.getElementById(\"file-input\");\n"
    "  var list = document.getElementById(\"queue\");\n"
    "  var closed = document.getElementById(\"closed\");\n"
    "  var total = document.getElementById(\"total\");\n"
    "  var queue = [];\n"
    "  var active = 0;\n"
    "  var maxActive = 2;\n"
    "\n"
    "  try {\n"
    "    var saved = localStorage.getItem(\"vantorel.name\");\n"
    "    if (typeof saved === \"string\" && saved !== \"\") nameInput.value = saved;\n"
    "  } catch (e) {}\n"
    "  nameInput.addEventListener(\"input\", function () {\n"
    "    try { localStorage.setItem(\"vantorel.name\", nameInput.value); } catch (e) {}\n"
    "  });\n"
    "\n"
    "  pick.addEventListener(\"click\", function () { fileInput.click(); });\n"
    "  fileInput.addEventListener(\"change\", function () {\n"
    "    enqueue(fileInput.files);\n"
    "    fileInput.value = \"\";\n"
    "  });\n"
    "  drop.addEventListener(\"dragover\", function (event) {\n"
    "    event.preventDefault();\n"
    "    drop.classList.add(\"over\");\n"
    "  });\n"
    "  drop.addEventListener(\"dragleave\", function () { drop.classList.remove(\"over\"); });\n"
    "  drop.addEventListener(\"drop\", function (event) {\n"
    "    event.preventDefault();\n"
    "    drop.classList.remove(\"over\");\n"
    "    var files = event.dataTransfer ? event.dataTransfer.files : null;\n"
    "    if (files && files.length > 0) enqueue(files);\n"
    "  });\n"
    "\n"
    "  function enqueue(files) {\n"
    "    for (var i = 0; i < files.length; i++) queue.push(makeItem(files[i]));\n"
    "    pump();\n"
    "  }\n"
    "\n"
    "  function makeItem(file) {\n"
    "    var row = document.createElement(\"li\");\n"
    "    var label = document.createElement(\"span\");\n"
    "    label.className = \"label\";\n"
    "    label.textContent = file.name;\n"
    "    var bar = document.createElement(\"progress\");\n"
    "    bar.max = 100;\n"
    "    bar.value = 0;\n"
    "    var status = document.createElement(\"span\");\n"
    "    status.className = \"status\";\n"
    "    status.textContent = \"waiting\";\n"
    "    row.appendChild(label);\n"
    "    row.appendChild(bar);\n"
    "    row.appendChild(status);\n"
    "    list.appendChild(row);\n"
    "    return { file: file, bar: bar, status: status, attempts: 0 };\n"
    "  }\n"
    "\n"
    "  function pump() {\n"
    "    while (active < maxActive && queue.length > 0) {\n"
    "      var item = queue.shift();\n"
    "      active++;\n"
    "      upload(item);\n"
    "    }\n"
    "  }\n"
    "\n"
    "  function parse(text) {\n"
    "    try { return JSON.parse(text); } catch (e) { return null; }\n"
    "  }\n"
    "\n"
    "  function member(reply, key) {\n"
    "    return reply && typeof reply[key] === \"string\" ? reply[key] : null;\n"
    "  }\n"
    "\n"
    "  function upload(item) {\n"
    "    var name = nameInput.value.trim();\n"
    "    var address = \"/upload/\" + encodeURIComponent(name) + \"/\" +\n"
    "        encodeURIComponent(item.file.name);\n"
    "    var xhr = new XMLHttpRequest();\n"
    "    xhr.open(\"PUT\", address);\n"
    "    xhr.upload.addEventListener(\"progress\", function (event) {\n"
    "      if (!event.lengthComputable || !(event.total > 0)) return;\n"
    "      var percent = Math.round(event.loaded / event.total * 100);\n"
    "      item.bar.value = percent;\n"
    "      item.status.textContent = \"uploading \" + percent + \"%\";\n"
    "    });\n"
    "    xhr.addEventListener(\"load\", function () {\n"
    "      active--;\n"
    "      var reply = parse(xhr.responseText);\n"
    "      if (xhr.status === 201) {\n"
    "        item.bar.value = 100;\n"
    "        item.status.textContent = \"done as \" + (member(reply, \"file\") || "
    "item.file.name);\n"
    "      } else if (xhr.status === 503 && item.attempts < 5) {\n"
    "        item.attempts++;\n"
    "        item.status.textContent = \"busy, retrying\";\n"
    "        setTimeout(function () {\n"
    "          active++;\n"
    "          upload(item);\n"
    "        }, 5000);\n"
    "      } else {\n"
    "        item.status.textContent = member(reply, \"error\") || \"upload failed\";\n"
    "      }\n"
    "      pump();\n"
    "    });\n"
    "    xhr.addEventListener(\"error\", function () {\n"
    "      active--;\n"
    "      item.status.textContent = \"connection error\";\n"
    "      pump();\n"
    "    });\n"
    "    xhr.send(item.file);\n"
    "  }\n"
    "\n"
    "  function count(status, key) {\n"
    "    return status && typeof status[key] === \"number\" ? status[key] : 0;\n"
    "  }\n"
    "\n"
    "  function plural(n, word) {\n"
    "    return n + \" \" + word + (n === 1 ? \"\" : \"s\");\n"
    "  }\n"
    "\n"
    "  function apply(status) {\n"
    "    var open = !(status && status.enabled === false);\n"
    "    closed.hidden = open;\n"
    "    total.hidden = !open;\n"
    "    if (open) {\n"
    "      drop.classList.remove(\"disabled\");\n"
    "    } else {\n"
    "      drop.classList.add(\"disabled\");\n"
    "    }\n"
    "    fileInput.disabled = !open;\n"
    "    pick.disabled = !open;\n"
    "    nameInput.disabled = !open;\n"
    "    if (open) {\n"
    "      total.textContent = plural(count(status, \"files\"), \"file\") + \" received from \" +\n"
    "          plural(count(status, \"participants\"), \"participant\");\n"
    "    }\n"
    "  }\n"
    "\n"
    "  function poll() {\n"
    "    var xhr = new XMLHttpRequest();\n"
    "    xhr.open(\"GET\", \"/upload/status\");\n"
    "    xhr.addEventListener(\"load\", function () {\n"
    "      if (xhr.status !== 200) return;\n"
    "      var status;\n"
    "      try { status = JSON.parse(xhr.responseText); } catch (e) { return; }\n"
    "      apply(status);\n"
    "    });\n"
    "    xhr.send();\n"
    "  }\n"
    "\n"
    "  poll();\n"
    "  setInterval(poll, 5000);\n"
    "})();\n"
    "</script>";

// Chooses the header: the logo wins over the name, and without either the result is empty, where
// PageParts::headerTop() would show "Vantorel". The id is brandname because the form's input
// already has the id name. This element comes earlier in the document, so with the same id
// getElementById("name") would return it instead of the input.
std::string top(const std::optional<BrandConfig>& brand) {
  if (!brand) return {};
  if (brand->image) return "<img id=\"logo\" src=\"/brand/image\" alt=\"\">";
  if (brand->name) return "<div id=\"brandname\">" + ViewerPage::escape(*brand->name) + "</div>";
  return {};
}

// Writes the extensions as the accept attribute wants them: "nef" and "nrw" become ".nef,.nrw".
// The entries hold only letters and digits, so the result goes into the attribute unescaped; an
// entry with a quote would end the attribute early.
std::string acceptList() {
  std::string list;
  for (std::string_view extension : allowedExtensions) {
    // An empty list means this is the first extension, so commas stand only between entries and
    // none trails.
    if (!list.empty()) list += ',';
    list += '.';
    list += extension;
  }
  return list;
}

}  // namespace

// Appends the pieces in document order. Several of them end in the middle of an element, attribute
// or CSS rule that the next one completes, so they cannot be reordered or dropped one by one.
std::string html(const std::optional<BrandConfig>& brand) {
  // Escaped once here for the title; top() escapes its own copy for the visible header. A brand
  // without a name still gets a title, although top() then shows the logo or nothing.
  const std::string title =
      brand && brand->name ? ViewerPage::escape(*brand->name) : std::string("Vantorel");
  std::string page;
  // The title's size counts twice since the name can appear as title and as header. A title of 20
  // bytes asks for 9216 + 40 = 9256 bytes; this is a capacity, not a limit.
  page.reserve(9216 + 2 * title.size());
  page += kHead;
  page += title;
  page += "</title>\n<style>\n  ";
  // Either empty or a whole @font-face rule, so it has to stand here, before the next rule's brace
  // opens.
  page += ViewerPage::fontFaceRule(brand);
  // The rule stays open after the font size, because the shorthand needs its family list next.
  // Using min-height rather than height lets the page grow with a long list of files.
  page += "html, body { margin: 0; min-height: 100%; background: #111; color: #ccc; font: 14px ";
  page += ViewerPage::fontStack(brand);
  page += kStyles;
  page += top(brand);
  page += kFormStart;
  page += acceptList();
  page += kFormEnd;
  // Comes after the markup because the script looks up its elements as soon as it runs. Any
  // earlier, getElementById() would return null and the first use of an element would throw.
  page += kScript;
  page += "\n</body>\n</html>";
  return page;
}

}  // namespace vantorel::UploadPage
