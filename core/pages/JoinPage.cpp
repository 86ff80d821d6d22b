/*
 * Lays out the projector page and works out what its QR code holds. The printed address and the
 * scanned one differ on purpose: people read the plain server address and the code on separate
 * lines, while joinAddress puts both into one link. Lines for the name, the code and the QR image
 * appear only when there is a value for them.
 */
#include "core/pages/JoinPage.h"

#include "core/pages/PageParts.h"
#include "core/pages/QRCode.h"
#include "core/pages/ViewerPage.h"

namespace vantorel::JoinPage {

std::string joinAddress(const Addresses& addresses) {
  if (!addresses.accessCode) return addresses.serverURL;
  return addresses.serverURL + "?code=" + *addresses.accessCode;
}

std::string html(const std::optional<BrandConfig>& brand, const Addresses& addresses) {
  const std::string name = PageParts::name(brand);
  std::string page(PageParts::kDocumentHead);
  page += PageParts::kNoScriptPolicy;
  page += "\n<title>" + name + " Join</title>\n<style>\n  ";
  page += ViewerPage::fontFaceRule(brand);
  page += "html, body { margin: 0; background: #111; color: #ddd; font: 16px/1.4 ";
  page += ViewerPage::fontStack(brand);
  page +=
      "; }\n"
      "  main { min-height: 100vh; box-sizing: border-box; display: flex; flex-direction: column; "
      "align-items: center; justify-content: center; gap: 2vh; padding: 4vh 4vw; text-align: "
      "center; }\n"
      "  header { display: flex; align-items: center; gap: 16px; }\n"
      "  #logo { width: 160px; height: auto; }\n"
      "  #name { font-size: 28px; font-weight: 600; letter-spacing: 0.04em; }\n"
      "  h1 { font-size: 4vh; font-weight: 600; margin: 0; color: #fff; }\n"
      "  .address { font-size: 7vh; font-weight: 700; color: #fff; margin: 0; word-break: "
      "break-all; }\n"
      "  .local { font-size: 3.5vh; color: #ccc; margin: 0; }\n"
      "  .code { font-size: 4vh; color: #fff; margin: 0; }\n"
      "  #qr { width: min(45vh, 80vw); height: min(45vh, 80vw); }\n"
      "  #qr svg { width: 100%; height: 100%; display: block; }\n"
      "</style>\n</head>\n<body>\n<main>\n<header>";
  page += PageParts::headerTop(brand);
  page += "</header>\n<h1>Open this address</h1>\n<p class=\"address\">" +
          ViewerPage::escape(addresses.serverURL) + "</p>\n";
  if (addresses.nameURL) {
    page += "<p class=\"local\">or " + ViewerPage::escape(*addresses.nameURL) + "</p>\n";
  }
  if (addresses.accessCode) {
    page +=
        "<p class=\"code\">Access code: " + ViewerPage::escape(*addresses.accessCode) + "</p>\n";
  }
  // The QR code gets the raw address, because HTML entities would become part of the scanned link.
  // Without an image the page still works by typing.
  if (const auto qr = QRCode::svg(joinAddress(addresses))) {
    page += "<div id=\"qr\">" + *qr + "</div>\n";
  }
  page += "</main>\n</body>\n</html>";
  return page;
}

}  // namespace vantorel::JoinPage
