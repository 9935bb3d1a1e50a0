// The thread's splice pipe and the read replies built on it: the bytes that
// come out of the pipe are the reply's, in order, and what the pipe refers
// to stays alive until the reply has been sent.

#include "kit/splice_pipe.h"

// Drives a SplicePipe directly through prepare, load, reading and sent, then reaches the thread's
// own pipe through FuseReadReply::release. Weak pointers watch the owners given to load, which
// shows when the pipe lets go of them. The fixture sets the static switch for kernel splices
// before each of its tests and clears it afterwards, so the result does not hang on a real mount.
#define FUSE_USE_VERSION 314

#include <fuse.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kit/fuse_read_reply.h"

namespace {

constexpr std::size_t kPage = 4096;

// One read of a pipe may return only part of what was asked, hence the loop. An error or end of
// file cuts the string to what came, so a short result fails the caller's comparison.
std::string drain(int fd, std::size_t size) {
  std::string bytes(size, '\0');
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::read(fd, bytes.data() + got, size - got);
    if (n <= 0) {
      break;
    }
    got += static_cast<std::size_t>(n);
  }
  bytes.resize(got);
  return bytes;
}

std::shared_ptr<std::string> piece(char fill, std::size_t size) {
  return std::make_shared<std::string>(size, fill);
}

// The iovec only points into the string; load gets the shared pointer separately as its owner.
iovec of(const std::shared_ptr<std::string>& bytes) { return {bytes->data(), bytes->size()}; }

TEST(SplicePipe, PiecesComeOutInOrderAndStayOwnedUntilTheReplyIsSent) {
  SplicePipe pipe;
  // The sizes put the joins off page boundaries: b starts at byte 12293 and c at 12393, of 20585
  // in all.
  auto a = piece('a', 3 * kPage + 5);
  auto b = piece('b', 100);
  auto c = piece('c', 2 * kPage);
  std::weak_ptr<std::string> watched = a;
  ASSERT_TRUE(pipe.prepare(a->size() + b->size() + c->size()));
  ASSERT_TRUE(pipe.load({of(a), of(b), of(c)}, {a, b, c}));
  // Copied before the reset, after which only the pipe keeps a's string alive.
  const std::string expected = *a + *b + *c;
  a.reset();
  EXPECT_EQ(pipe.pending(), expected.size());
  EXPECT_EQ(drain(pipe.readEnd(), expected.size()), expected);
  EXPECT_FALSE(watched.expired()) << "let go of before the reply was sent";
  pipe.sent();
  EXPECT_TRUE(watched.expired());
  EXPECT_EQ(pipe.pending(), 0u);
  ASSERT_TRUE(pipe.prepare(kPage));
}

TEST(SplicePipe, BytesThatAReplyLeftBehindGoWithThePipe) {
  // Whether the reply was sent and failed, or a next one comes first.
  for (const bool sent : {true, false}) {
    SplicePipe pipe;
    auto left = piece('x', 5 * kPage);
    std::weak_ptr<std::string> watched = left;
    ASSERT_TRUE(pipe.prepare(left->size()));
    ASSERT_TRUE(pipe.load({of(left)}, {left}));
    left.reset();
    // Nothing was read, so all 20480 bytes are still in the pipe here. Without sent(), prepare
    // alone has to drop them and their owner.
    if (sent) {
      pipe.sent();
    }
    ASSERT_TRUE(pipe.prepare(kPage));
    EXPECT_EQ(pipe.pending(), 0u) << sent;
    EXPECT_TRUE(watched.expired()) << sent;
    auto next = piece('y', kPage);
    ASSERT_TRUE(pipe.load({of(next)}, {next}));
    // Any 'x' left behind would come out ahead of the 'y' page.
    EXPECT_EQ(drain(pipe.readEnd(), kPage), *next);
  }
}

TEST(SplicePipe, APipeGrowsForTheReplyAndALoadThatDoesNotFitTakesNothing) {
  SplicePipe pipe;
  // 128 pages, against the two prepared for at first.
  auto big = piece('z', 512 * 1024);
  ASSERT_TRUE(pipe.prepare(2 * kPage));
  std::weak_ptr<std::string> watched = big;
  EXPECT_FALSE(pipe.load({of(big)}, {big}));
  EXPECT_EQ(pipe.pending(), 0u);
  // Only big itself still owns the string, so the refused load kept no reference.
  EXPECT_EQ(watched.use_count(), 1);

  ASSERT_TRUE(pipe.prepare(big->size()));
  ASSERT_TRUE(pipe.load({of(big)}, {big}));
  EXPECT_EQ(drain(pipe.readEnd(), big->size()), *big);
}

class FuseReadReplyTest : public testing::Test {
 protected:
  void SetUp() override { FuseReadReply::setKernelTakesSplices(true); }
  void TearDown() override { FuseReadReply::setKernelTakesSplices(false); }

  // The reply's bytes as libfuse would send them; frees it as libfuse does.
  static std::string sent(fuse_bufvec* reply, bool& fromPipe) {
    // The frees match libfuse's: the vector in both cases, the memory only when the bytes are not
    // in the pipe.
    EXPECT_EQ(reply->count, 1u);
    fuse_buf& buf = reply->buf[0];
    fromPipe = (buf.flags & FUSE_BUF_IS_FD) != 0;
    std::string bytes;
    if (fromPipe) {
      // The pipe belongs to the thread, so the reply must be released and read on the same one.
      EXPECT_EQ(buf.fd, SplicePipe::forThisThread().readEnd());
      bytes = drain(buf.fd, buf.size);
    } else {
      bytes.assign(static_cast<const char*>(buf.mem), buf.size);
      std::free(buf.mem);
    }
    std::free(reply);
    return bytes;
  }
};

TEST_F(FuseReadReplyTest, AReplyWithABlockByReferenceGoesOutOfThePipe) {
  const std::string block(4 * kPage, 'B');
  FuseReadReply reply(8 * kPage);
  ASSERT_TRUE(reply.spliceable());
  std::memset(reply.buffer(), 'm', 8 * kPage);
  ReadReferences* references = ReadReferences::over(reply.buffer(), 8 * kPage);
  ASSERT_NE(references, nullptr);
  // The block stands in for bytes 100 to 16484 of the buffer; an 'm' there would mean that the
  // reference was lost.
  references->take(reply.buffer() + 100, reinterpret_cast<const std::uint8_t*>(block.data()),
                   block.size(), nullptr);
  bool fromPipe = false;
  // The end of the file came before the end of the request.
  const std::size_t bytes = 100 + block.size() + 50;
  EXPECT_EQ(sent(reply.release(bytes), fromPipe),
            std::string(100, 'm') + block + std::string(50, 'm'));
  EXPECT_TRUE(fromPipe);
  // Once released, the buffer no longer accepts references.
  EXPECT_EQ(ReadReferences::over(reply.buffer(), 1), nullptr);
}

TEST_F(FuseReadReplyTest, ShortRepliesAndKernelsWithoutSpliceGetTheBytesInMemory) {
  const std::string block(kPage, 'B');
  for (const bool kernelSplices : {true, false}) {
    FuseReadReply::setKernelTakesSplices(kernelSplices);
    FuseReadReply reply(4 * kPage);
    EXPECT_EQ(reply.spliceable(), kernelSplices);
    std::memset(reply.buffer(), 'm', 4 * kPage);
    if (ReadReferences* references = ReadReferences::over(reply.buffer(), kPage)) {
      references->take(reply.buffer() + 10, reinterpret_cast<const std::uint8_t*>(block.data()),
                       block.size(), nullptr);
    }
    // Starts as the opposite of what is expected, so sent() must have set it.
    bool fromPipe = true;
    // 4108 bytes: 10 of filler, the 4096 of the block and 2 of filler. Without splices no
    // reference is taken and the filler stays throughout.
    const std::string expected =
        kernelSplices ? std::string(10, 'm') + block + "mm" : std::string(kPage + 12, 'm');
    EXPECT_EQ(sent(reply.release(kPage + 12), fromPipe), expected);
    EXPECT_FALSE(fromPipe);
  }
}

}  // namespace
