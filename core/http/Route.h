// What the server does with one request: the outcome of Router::route.
//
// A plain value. Only `uploadFile` (the participant and the file name, already percent-decoded)
// and `resumableUpload` (the upload's id, empty for the collection) carry values; every other kind
// has empty names. Two routes are equal when their kinds and values are equal. No std::expected
// here (fuzz build).
#pragma once

#include <string>
#include <string_view>

namespace vantorel {

class Route {
 public:
  enum class Kind {
    uploadFile,        // store one uploaded file
    resumableUpload,   // a resumable (tus) upload request: create, query, append, terminate
    index,             // the viewer page
    stream,            // the MJPEG stream
    updates,           // the updates stream (changed rectangles, for the viewer page's canvas)
    status,            // the status document
    brandImage,        // the brand image file
    brandFont,         // the brand font file
    help,              // the help page
    uploadPage,        // the upload page
    uploadStatus,      // the upload status document
    join,              // the join page (address, QR code)
    access,            // the access-code form's answer
    screens,           // the list of kept screens
    screen,            // one kept screen's JPEG ("/screens/<id>.jpg")
    screensPDF,        // every kept screen as one PDF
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
  // A request on the resumable uploads, with the raw last path piece as the upload's id (empty
  // for the collection itself).
  [[nodiscard]] static Route resumableUpload(std::string uploadID);

  [[nodiscard]] Kind kind() const { return kind_; }
  // Empty unless kind() is Kind::uploadFile.
  [[nodiscard]] const std::string& participant() const { return participant_; }
  [[nodiscard]] const std::string& filename() const { return filename_; }
  // Empty unless kind() is Kind::resumableUpload.
  [[nodiscard]] const std::string& uploadID() const { return uploadID_; }

  // For logs and test output: "stream", "uploadFile(participant: Sam, filename: a.jpg)".
  [[nodiscard]] std::string description() const;

  bool operator==(const Route&) const = default;

 private:
  Kind kind_;
  std::string participant_;
  std::string filename_;
  std::string uploadID_;
};

// The name of a kind as written in the enumeration ("uploadStatus").
[[nodiscard]] std::string_view toString(Route::Kind kind);

}  // namespace vantorel
