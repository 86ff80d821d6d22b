// Prints one of the generated pages to stdout, for the browser tests to serve.
// Usage: print_page viewer|upload|help [field=value ...]
//   fields: name, waiting, disconnected, image, font, color (any of these makes a brand block);
//   for the help page also host (the host label, default "vantorel") and port (default 80)
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include "core/config/BrandConfig.h"
#include "core/pages/HelpPage.h"
#include "core/pages/UploadPage.h"
#include "core/pages/ViewerPage.h"

int main(int argc, char** argv) {
  using vantorel::BrandConfig;
  if (argc < 2) {
    std::cerr << "usage: print_page viewer|upload|help [field=value ...]\n";
    return 2;
  }
  const std::string_view kind = argv[1];
  std::optional<BrandConfig> brand;
  std::string host = "vantorel";
  int port = 80;
  for (int i = 2; i < argc; ++i) {
    const std::string_view argument = argv[i];
    const auto equals = argument.find('=');
    if (equals == std::string_view::npos) {
      std::cerr << "print_page: expected field=value, got " << argument << "\n";
      return 2;
    }
    const std::string_view field = argument.substr(0, equals);
    const std::string value(argument.substr(equals + 1));
    if (field == "host") {
      host = value;
      continue;
    }
    if (field == "port") {
      port = std::stoi(value);
      continue;
    }
    if (!brand) brand.emplace();
    if (field == "name") {
      brand->name = value;
    } else if (field == "waiting") {
      brand->waiting = value;
    } else if (field == "disconnected") {
      brand->disconnected = value;
    } else if (field == "image") {
      brand->image = value;
    } else if (field == "font") {
      brand->font = value;
    } else if (field == "color") {
      brand->color = value;
    } else {
      std::cerr << "print_page: unknown field " << field << "\n";
      return 2;
    }
  }
  if (kind == "viewer") {
    std::cout << vantorel::ViewerPage::html(brand);
  } else if (kind == "upload") {
    std::cout << vantorel::UploadPage::html(brand);
  } else if (kind == "help") {
    std::cout << vantorel::HelpPage::html(brand, host, static_cast<std::uint16_t>(port));
  } else {
    std::cerr << "print_page: unknown page " << kind << "\n";
    return 2;
  }
  return std::cout ? 0 : 1;
}
