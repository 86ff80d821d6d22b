/*
 * Checks the file that holds one frame ready to send, and the cache that lets viewers of the same
 * frame share it. One file serves both layouts, each as its own range of offset and size, and the
 * tests read those ranges back through the descriptor.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "core/http/FrameFile.h"
#include "core/http/MJPEGFramer.h"

namespace vantorel {
namespace {

// The bytes a viewer of `layout` is sent from the file.
std::string contents(const FrameFile& file,
                     MJPEGFramer::Layout layout = MJPEGFramer::Layout::boundaryAhead) {
  const FrameFile::Range range = file.range(layout);
  std::string out(range.size, '\0');
  // pread takes its offset as an argument and leaves the descriptor's own position alone. A failed
  // or short read shortens the result, so the comparison fails instead of passing on zero bytes.
  const ssize_t got = ::pread(file.fd(), out.data(), out.size(), static_cast<off_t>(range.offset));
  out.resize(got < 0 ? 0 : static_cast<std::size_t>(got));
  return out;
}

TEST(FrameFileTest, HoldsThePartInBothLayoutsAndCannotBeWrittenAgain) {
  const Frame frame = std::make_shared<const Bytes>(toBytes("jpeg bytes"));
  auto file = FrameFile::make(frame);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(contents(*file), "jpeg bytes" + std::string(MJPEGFramer::trailer));
  // This layout puts the boundary and headers before the image; the length of 10 counts "jpeg
  // bytes" without the closing CR LF.
  EXPECT_EQ(contents(*file, MJPEGFramer::Layout::selfDelimited),
            "--vantorelframe\r\nContent-Type: image/jpeg\r\nContent-Length: 10\r\n\r\n"
            "jpeg bytes\r\n");
  EXPECT_LT(::pwrite(file->fd(), "x", 1, 0), 0);  // sealed: viewers' pages never change
  EXPECT_EQ(FrameFile::make(nullptr), nullptr);
}

TEST(FrameFileTest, TheCacheMakesOneFilePerFrameForItsViewers) {
  FrameFile::Cache cache;
  const Frame first = std::make_shared<const Bytes>(toBytes("one"));
  const Frame second = std::make_shared<const Bytes>(toBytes("two"));
  const Frame third = std::make_shared<const Bytes>(toBytes("three"));
  auto firstFile = cache.fileFor(first);
  // Equal pointers mean the same file, not just a second one with equal content.
  EXPECT_EQ(cache.fileFor(first), firstFile);
  auto secondFile = cache.fileFor(second);
  EXPECT_EQ(cache.fileFor(first), firstFile);  // the two most recent frames are kept
  EXPECT_EQ(cache.fileFor(second), secondFile);
  EXPECT_EQ(contents(*cache.fileFor(third)), "three" + std::string(MJPEGFramer::trailer));
}

}  // namespace
}  // namespace vantorel
