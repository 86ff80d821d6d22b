/*
 * Assembles the help document by appending to one string from top to bottom. html works out the
 * host label and the viewers' address, writes the head and the brand header, and hands the rest to
 * content, which builds eight sections from small block helpers. The helpers copy text unchanged
 * so that it may hold markup, which means values from outside must be escaped before they reach
 * content. Opening and closing tags are split between html, kStyles and content, so the order of
 * the appends matters.
 */
#include "core/pages/HelpPage.h"

#include <initializer_list>

#include "core/pages/PageParts.h"
#include "core/pages/ViewerPage.h"
#include "core/presence/LocalAddresses.h"

namespace vantorel::HelpPage {
namespace {

// Starts in the middle of a CSS rule: html writes "font: 16px/1.5 " and the font stack, and the
// leading "; }" here closes that rule. The end leaves main and header open, and html closes both.
// Rules for both #logo and #name are present because the header may show either.
constexpr std::string_view kStyles =
    "; }\n"
    "  main { max-width: 720px; margin: 0 auto; padding: 32px 24px 64px; }\n"
    "  header { display: flex; align-items: center; gap: 16px; margin-bottom: 8px; }\n"
    "  #logo { width: 120px; height: auto; }\n"
    "  #name { font-size: 22px; font-weight: 600; letter-spacing: 0.04em; }\n"
    "  h1 { font-size: 26px; font-weight: 600; margin: 24px 0 8px; }\n"
    "  h2 { font-size: 19px; font-weight: 600; margin: 32px 0 8px; color: #fff; }\n"
    "  p, li { color: #ccc; }\n"
    "  code { background: #222; padding: 1px 5px; border-radius: 4px; font-size: 14px; color: "
    "#eee; }\n"
    "  pre { background: #1a1a1a; padding: 12px 14px; border-radius: 6px; overflow-x: auto; "
    "font-size: 13px; }\n"
    "  .note { color: #aaa; font-size: 14px; }\n"
    "</style>\n</head>\n<body>\n<main>\n<header>";

// The content is a sequence of blocks, each on its own line; an empty line precedes every
// second-level heading, and list items are indented by two spaces.
void heading(std::string& page, std::string_view title) {
  page += "\n<h2>";
  page += title;
  page += "</h2>\n";
}

// The text goes in as markup, so tags and entities in it take effect; a literal "<" has to be
// written as &lt; by the caller.
void paragraph(std::string& page, std::string_view text) {
  page += "<p>";
  page += text;
  page += "</p>\n";
}

// Differs from a paragraph by the class alone, which gives the smaller, dimmer type set in
// kStyles.
void note(std::string& page, std::string_view text) {
  page += "<p class=\"note\">";
  page += text;
  page += "</p>\n";
}

// Line breaks and indentation in the text show as they stand, so callers lay out the sample with
// "\n" and spaces. Markup characters are still interpreted.
void preformatted(std::string& page, std::string_view text) {
  page += "<pre>";
  page += text;
  page += "</pre>\n";
}

// Items are std::string rather than views because several are joined at the call from literals and
// the host or address; the temporaries live until the call returns.
void list(std::string& page, std::initializer_list<std::string> items) {
  page += "<ul>\n";
  for (const std::string& item : items) {
    page += "  <li>";
    page += item;
    page += "</li>\n";
  }
  page += "</ul>\n";
}

// Everything inside <main> after the header. `host` is already escaped; `address` is built
// from it.
void content(std::string& page, const std::string& host, const std::string& address) {
  page += "<h1>Vantorel help for the Pro</h1>\n";
  paragraph(page,
            "Vantorel shares one display, window, or app with everyone in the room. They open one "
            "address in a browser; nothing to install on their side.");

  // Headings are taken from sectionTitles by fixed index, so reordering that array moves the
  // titles but not the text below them. Both have to change together.
  heading(page, sectionTitles[0]);
  // The host name is shown here with ".local" even when the page gives viewers a numeric address
  // elsewhere. The port range 8080 to 8089 is stated again under the port key in the config
  // section, so the two texts must agree.
  list(page,
       {"On an X11 desktop there is nothing to allow: Vantorel sees the screen at once. On "
        "<b>Wayland</b> the desktop asks which screen to share each time sharing starts; pick one "
        "and allow it.",
        "The <code>" + host +
            ".local</code> name is published by <b>avahi-daemon</b>, which most desktops run. If "
            "it is not running, the menu says the name couldn't be published; the address with "
            "this computer's IP address still works.",
        "Vantorel listens on <b>port 80</b>, which Linux keeps for privileged programs. "
        "Vantorel itself holds no privilege: the package gives it to a small helper, "
        "<code>/usr/lib/vantorel/vantorel-bind-port</code>, that opens the port, hands it over "
        "and exits. Where port 80 can't be had (a Vantorel you built yourself, or another "
        "program on the port), Vantorel uses <b>8080</b> (or the next free port up to 8089) and "
        "the menu says so; the addresses it shows, and this page, carry the port. To take the "
        "privilege back: <code>sudo setcap -r /usr/lib/vantorel/vantorel-bind-port</code>."});

  heading(page, sectionTitles[1]);
  // Each menu label in bold is plain text here and has to match the wording of the menu by hand.
  // The address stands at the end of the code element as built, including its final slash.
  list(
      page,
      {"Menu &rsaquo; <b>Source</b>: pick a display, a single window, or an app. Switching while "
       "sharing restarts the stream on the new source.",
       "A <b>display</b> shares everything on it. A <b>window</b> shares that one window and "
       "nothing else, so an app's floating panels (GIMP's tool docks, for one) stay hidden. An "
       "<b>app</b> entry, marked <code>(app)</code>, shares every window that app shows, panels "
       "included, and none of the desktop behind them.",
       "Some apps hide their floating panels from window and app capture even so; if a panel "
       "goes missing from the stream, share the display instead.",
       "<b>Start Sharing</b>. The first line of the menu shows what is shared and how many "
       "people are watching.",
       "Tell the room to open <code>" + address +
           "</code>. The menu also shows an address with this computer's IP address; give that "
           "one to anyone whose machine can't resolve the name (some Windows laptops).",
       "Before you start sharing, and while the stream reconnects, viewers see the idle screen. "
       "While you share they see only your screen.",
       "Every screen you settle on is kept while you share, so viewers can go back to an "
       "earlier one, and <code>screens.pdf</code> at the room's address gives them all as one "
       "PDF. Menu &rsaquo; <b>Forget Earlier Screens</b> clears them; <b>Let Viewers Look "
       "Back</b> turns this off. Stop Sharing forgets them too; switching the source keeps them."});

  heading(page, sectionTitles[2]);
  list(page,
       {"Menu &rsaquo; <b>Uploads</b> turns the upload page on. It is off every time Vantorel "
        "starts.",
        "Participants open <code>" + address +
            "upload/</code> (the menu has a copy item), type their name once, and drop their "
            "photos. Phones work too.",
        "Files land in the upload folder (Menu &rsaquo; Upload Folder; the default is "
        "<code>~/Pictures/Vantorel Uploads/&lt;date&gt;</code>) named "
        "<code>Sam-DSC_1234.NEF</code>. <b>One Folder per Participant</b> puts them in "
        "<code>Sam/DSC_1234.NEF</code> instead. A repeated name gets <code>-2</code>, "
        "<code>-3</code>; nothing is overwritten, and a file only appears once it has fully "
        "arrived.",
        "Vantorel keeps 1 GiB free on the upload folder's disk: a photo that would leave less is "
        "refused with \"not enough space on the Pro's disk\", however small it is. Free some "
        "space there, or choose a folder on another disk.",
        "One device sends at most four files at once. When all eight places are taken, the "
        "slowest file of a device sending several makes way for a newcomer; the upload page "
        "goes on with it a few seconds later, from where it stopped.",
        "The menu shows the running count and the last participant who finished, so you can say "
        "\"got yours, Sam\". <b>Show in Files</b> opens the folder when review starts.",
        "Turn Uploads off when everyone is done. While off, the page tells participants to ask "
        "you."});

  heading(page, sectionTitles[3]);
  // The sample figures fit together: 96 Mbps over 12 viewers is 8 Mbps each, and at 8 fps that is
  // 1 megabit a frame. Keep that relation if one of them changes, because the list below says
  // every viewer gets a separate copy.
  paragraph(page,
            "While sharing, the menu shows a line like <code>Wi-Fi &middot; 8 fps &middot; 12 "
            "viewers &middot; 96 Mbps</code>.");
  list(page,
       {"<b>Wi-Fi</b> or <b>Ethernet</b>: how this computer reaches the network.",
        "<b>fps</b>: the rate viewers get while your screen is changing. Nothing is sent while the "
        "screen is still, so an image sitting on screen costs nothing. Half a second after you "
        "stop moving, one full-quality frame goes out.",
        "<b>Mbps</b>: what the stream is using right now, measured. Every viewer receives their "
        "own copy."});
  // The default budget of 300 appears again in the sample configuration below, as a separate
  // literal.
  note(page,
       "Vantorel picks the motion rate each second from a bandwidth budget (300 Mbps by default, "
       "meant for a room where viewers sit near the router). More viewers means a lower rate, "
       "never below 4; a single viewer on Ethernet gets 20.");

  heading(page, sectionTitles[4]);
  // The advice on doubling follows from airtime: a frame sent over Wi-Fi takes one trip to the
  // router and one to the viewer, while a cable removes the first. The address is repeated here so
  // that a reader who jumps to this section still sees it.
  list(page,
       {"Plug this computer into the router with a network cable when you can. On Wi-Fi every "
        "frame crosses the air twice (up from this computer, down to each viewer); on Ethernet "
        "only once, so the room gets roughly double the frame rate.",
        "Keep viewers on the same Wi-Fi network as this computer, close to the router. Guest "
        "networks that isolate clients will block the address.",
        "If someone can't reach <code>" + address +
            "</code>, try the IP address from the menu first; if that fails too, they are on a "
            "different network."});

  heading(page, sectionTitles[5]);
  // This text has no value from the arguments, so it reads the same for every brand, host and
  // port.
  paragraph(page,
            "Vantorel looks for a new version once a day and when it launches, and never while "
            "you are sharing. When one is ready you see a dialog with what changed and a Download "
            "button; the new package is installed with your system's package manager. To look "
            "right now, choose <b>Check for Updates\u2026</b> from the menu.");

  heading(page, sectionTitles[6]);
  paragraph(page,
            "Optional, at <code>~/.config/Vantorel/config.json</code>. Changes take effect after a "
            "relaunch. Every key is optional.");
  // Only the host comes from the running program; the port shown is 80 even when the page was
  // asked for with another one. The sample leaves out accessCode and brand, which are explained in
  // the list and the section that follow. It has to stay valid JSON, with no comma after the last
  // key, as readers will copy it.
  preformatted(page, "{\n  \"port\": 80,\n  \"hostname\": \"" + host +
                         "\",\n  \"scale\": 2.0,\n  \"jpegQuality\": 0.92,\n  \"motionQuality\": "
                         "0.7,\n  \"fps\": 20,\n  \"budgetMbps\": 300,\n  \"motionFps\": 12\n}");
  // The entry for accessCode gives a length of 4 to 12, and the code page limits its input field
  // to the same 12. Changing the range means changing both places.
  list(page,
       {"<code>hostname</code>: the name viewers type, published as "
        "<code>&lt;hostname&gt;.local</code>. Letters, digits, hyphens. An empty string turns the "
        "name off.",
        "<code>scale</code>: 2.0 captures every pixel of a HiDPI screen (sharp text), 1.0 "
        "captures at the desktop's logical size.",
        "<code>jpegQuality</code>: the settled, full-size frame. <code>motionQuality</code>: "
        "frames sent while the screen moves (they go out at half size).",
        "<code>fps</code>: capture ceiling. <code>motionFps</code>: pin the motion rate instead "
        "of letting the budget decide. <code>budgetMbps</code>: the airtime the stream may use in "
        "the room; 150 for a poor room.",
        "<code>port</code>: leave it out for 80, or 8080 to 8089 when 80 can't be had. A port "
        "set here is the only one tried; when it can't be had the menu says why.",
        "<code>accessCode</code>: a code of 4 to 12 letters or digits that everyone must enter "
        "once before they see the stream or upload, or <code>\"auto\"</code> for a new 6-digit "
        "code at every launch. The menu and the join page (<code>/join</code>, with a QR code "
        "for phones) show it; the join page shows it only when opened on this computer, so put "
        "it on the projector from here. Leave it out for an open room. A mistake elsewhere in "
        "the file never opens the room: while the file names <code>accessCode</code>, a code "
        "is asked for."});

  heading(page, sectionTitles[7]);
  paragraph(page,
            "A <code>brand</code> block in the config file puts a logo or name and your own "
            "message on the idle screen, the tab title, and this page. Nothing is drawn while the "
            "screen is shared.");
  // A fragment to place inside the outer braces of the file, not a complete file, so it starts at
  // the key itself. The name and colour are samples and do not come from the brand in use.
  preformatted(page,
               "\"brand\": {\n  \"name\": \"Oldmere Workshops\",\n  \"waiting\": \"Waiting for "
               "your Pro to start sharing\",\n  \"disconnected\": \"Reconnecting to your Pro's "
               "screen\",\n  \"image\": \"~/.config/Vantorel/brand/logo.png\",\n  \"font\": "
               "\"~/.config/Vantorel/brand/Lato-Regular.woff2\",\n  \"color\": \"#E2791B\"\n}");
  paragraph(page,
            "<code>image</code> (png, jpg, gif, webp, svg) and <code>font</code> (woff2, woff, "
            "ttf, otf) are files on this computer; Vantorel serves them to viewers itself, so they "
            "work with no internet. Without an <code>image</code>, the <code>name</code> is shown "
            "in <code>color</code>.");
  // The key-by-key rule is shown by its two extremes: a file with just a port leaves the branding
  // alone, whereas an explicit null removes it. Leaving brand out and setting it to null are
  // therefore different.
  note(page,
       "A vendor build of Vantorel carries its own hostname and branding built in. This config "
       "file still applies on top of it, key by key - a config with only <code>{\"port\": "
       "8080}</code> keeps the vendor's hostname and branding, and setting <code>\"brand\": "
       "null</code> removes the vendor's branding entirely.");
}

}  // namespace

std::string html(const std::optional<BrandConfig>& brand, std::string_view hostLabel,
                 std::uint16_t port, const std::optional<std::string>& numericURL) {
  // Escaped once here, since the label lands in markup both in the text and in the sample
  // configuration. The fallback keeps the page from showing a bare ".local".
  const std::string host =
      hostLabel.empty() ? std::string("vantorel") : ViewerPage::escape(hostLabel);
  // A numeric URL is used whole and the port argument is then ignored, so it must already carry
  // its port and final slash. Otherwise the host, already escaped, goes into the built address;
  // escaping the result again would double its entities.
  const std::string address =
      numericURL ? ViewerPage::escape(*numericURL) : LocalAddresses::url(host + ".local", port);

  std::string page;
  // A sizing guess to save reallocations; a longer page simply grows the string.
  page.reserve(12288);
  page += PageParts::kDocumentHead;
  page += PageParts::kNoScriptPolicy;
  page += "\n<title>";
  page += PageParts::name(brand);
  page += " Help</title>\n<style>\n  ";
  // The font face is written before the rule whose font stack may name it, inside the style
  // element opened just above.
  page += ViewerPage::fontFaceRule(brand);
  page += "html, body { margin: 0; background: #111; color: #ddd; font: 16px/1.5 ";
  page += ViewerPage::fontStack(brand);
  page += kStyles;
  page += PageParts::headerTop(brand);
  page += "</header>\n";
  content(page, host, address);
  page += "</main>\n</body>\n</html>";
  return page;
}

}  // namespace vantorel::HelpPage
