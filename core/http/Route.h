// What the server does with one request: the outcome of Router::route.
//
// A plain value. Only `uploadFile` carries values (the participant and the file name, already
// percent-decoded); every other kind has empty names. Two routes are equal when their kinds are
// equal and, for `uploadFile`, both names are equal. No std::expected here (fuzz build).
#pragma once

#include <string>
#include <string_view>

namespace vantorel {

class Route {
 public:
  enum class Kind {
    uploadFile,        // store one uploaded file
    index,             // the viewer page
    stream,            // the MJPEG stream
    status,            // the status document
    brandImage,        // the brand image file
    brandFont,         // the brand font file
    help,              // the help page
    uploadPage,        // the upload page
    uploadStatus,      // the upload status document
    join,              // the join page (address, QR code)
    access,            // the access-code form's answer
    notFound,          // no such resource
    methodNotAllowed,  // the method is not accepted here
    notImplemented,    // the method is not one the server knows
  };

  // A route without values. `Kind::uploadFile` is allowed but gives empty names; build upload
  // routes with `uploadFile` instead.
  constexpr Route(Kind kind) : kind_(kind) {}  // NOLINT: implicit, so `route == Route::Kind::x`

  // The upload of `filename` by `participant`, both decoded and not otherwise checked (they may
  // hold "/", "..", control characters; making them safe is the upload naming's job).
  [[nodiscard]] static Route uploadFile(std::string participant, std::string filename);

  [[nodiscard]] Kind kind() const { return kind_; }
  // Empty unless kind() is Kind::uploadFile.
  [[nodiscard]] const std::string& participant() const { return participant_; }
  [[nodiscard]] const std::string& filename() const { return filename_; }

  // For logs and test output: "stream", "uploadFile(participant: Sam, filename: a.jpg)".
  [[nodiscard]] std::string description() const;

  bool operator==(const Route&) const = default;

 private:
  Kind kind_;
  std::string participant_;
  std::string filename_;
};

// The name of a kind as written in the enumeration ("uploadStatus").
[[nodiscard]] std::string_view toString(Route::Kind kind);

}  // namespace vantorel
