// The URL space of the server: which method and path lead to which route.
//
// Pure functions of a parsed head; safe from any thread; never fail. No std::expected here (fuzz
// build).
#pragma once

#include <optional>
#include <string_view>

#include "core/http/HTTPRequest.h"
#include "core/http/Route.h"

namespace vantorel::Router {

// The whole routing decision. Paths compare exactly and case-sensitively; they are not decoded or
// normalised ("//", "/./" stay as they are). Methods compare case-sensitively too.
//  - A method outside RFC 9110's set (and PATCH) -> notImplemented, whatever the path.
//  - Any method but PUT on "/upload/files", "/upload/files/" or "/upload/files/<id>" (one piece,
//    not decoded): resumableUpload (the upload's handler answers methods it does not take).
//  - GET and HEAD: "/" and "/index.html" -> index, "/stream" -> stream, "/updates" -> updates,
//    "/status" -> status, "/brand/image" -> brandImage, "/brand/font" -> brandFont, "/upload"
//    and "/upload/" -> uploadPage, "/upload/status" -> uploadStatus, "/help" and "/help/" ->
//    help, "/join" -> join, "/screens" -> screens, "/screens.pdf" -> screensPDF,
//    "/screens/<anything>" -> screen (the connection reads the id and answers 404 for one that
//    names no kept screen).
//  - PUT on an upload address (see uploadFileRoute) -> uploadFile.
//  - POST "/access" -> access (the access-code form).
//  - Any other recognised method on one of those paths -> methodNotAllowed (allowedMethods says
//    what the path takes); on any other path -> notFound.
[[nodiscard]] Route route(const HTTPRequest& request);

// The methods `path` takes, as the Allow header lists them: "GET, HEAD" for the pages and
// documents, "POST" for "/access", "PUT" for an upload address; empty for a path that is no route.
[[nodiscard]] std::string_view allowedMethods(std::string_view path);

// Recognises an upload address "/upload/<participant>/<filename>": exactly two non-empty pieces
// after "/upload/", split at "/" before decoding. Each piece is percent-decoded ("%20" is a
// space, "%2F" a "/" inside the name, "+" stays "+"); a piece with a stray "%", a bad hex pair or
// a decoded result that is not UTF-8 is kept as it was. Gives nothing for any other path
// ("/upload/Sam", "/upload//a.jpg", "/upload/Sam/", "/upload/a/b/c").
[[nodiscard]] std::optional<Route> uploadFileRoute(std::string_view path);

// Recognises the resumable uploads' addresses: "/upload/files" and "/upload/files/" (the
// collection, an empty id) and "/upload/files/<id>" with an id holding no "/".
[[nodiscard]] std::optional<Route> resumableUploadRoute(std::string_view path);

}  // namespace vantorel::Router
