/*
 * Checks that GzipInflater gives the same text or failure however the compressed bytes are cut up,
 * and that it stops for good once its sink refuses. The first test goes through inflatePieces,
 * which ends with finish(); the second calls put() directly to control the sink's answer.
 */
#include "sender/gzip.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>

#include "test/support/fake_http.h"

namespace {

// Inflates `compressed` handed over in pieces of `piece` bytes; the plain
// text, or "failed: " and the failure.
std::string inflatePieces(const std::string& compressed, size_t piece) {
  GzipInflater gzip;
  std::string plain;
  auto keep = [&](std::string_view bytes) {
    plain.append(bytes);
    return true;
  };
  for (size_t at = 0; at < compressed.size(); at += piece)
    if (!gzip.put(std::string_view(compressed).substr(at, piece), keep)) return "failed: " + gzip.failure();
  if (!gzip.finish()) return "failed: " + gzip.failure();
  return plain;
}

TEST(GzipInflater, InflatesWhateverThePieces) {
  const std::string text(100000, 'a');  // more than one piece of output
  const std::string zipped = test::gzipBytes(text);
  const std::string members = test::gzipBytes("first ") + test::gzipBytes("second");
  // At one byte per piece the first member ends with its input used up, so the next put() resets
  // the stream; at 1 << 20 both members come in one put(), which resets inside its loop.
  for (size_t piece : {1, 2, 10, 4096, 1 << 20}) {
    EXPECT_EQ(inflatePieces(zipped, piece), text) << "pieces of " << piece;
    EXPECT_EQ(inflatePieces(members, piece), "first second") << "pieces of " << piece;
    EXPECT_EQ(inflatePieces("", piece), "") << "pieces of " << piece;
    // The dropped byte belongs to the gzip trailer: the text is already complete, and only
    // finish() can notice.
    EXPECT_EQ(inflatePieces(zipped.substr(0, zipped.size() - 1), piece), "failed: gzip: unexpected end of stream")
        << "pieces of " << piece;
    EXPECT_EQ(inflatePieces(zipped + "\x1f", piece), "failed: gzip: unexpected end of stream")
        << "pieces of " << piece << ": a second member that only begins";
    EXPECT_EQ(inflatePieces("plain text", piece), "failed: gzip: incorrect header check") << "pieces of " << piece;
  }
}

TEST(GzipInflater, StopsWhenTheSinkRefuses) {
  const std::string zipped = test::gzipBytes(std::string(1 << 20, '\0'));
  GzipInflater gzip;
  size_t taken = 0;
  // Pieces of 16384 bytes bring the count to 49152 after three calls; the fourth makes it 65536
  // and is refused.
  EXPECT_FALSE(gzip.put(zipped, [&](std::string_view plain) {
    taken += plain.size();
    return taken < 50000;
  }));
  EXPECT_LT(taken, 100000u) << "nothing is inflated past the refusal";
  EXPECT_EQ(gzip.failure(), "");
  EXPECT_FALSE(gzip.put("more", [](std::string_view) { return true; })) << "a stopped inflater stays stopped";
}

}  // namespace
