// FdStream over pipes and socket pairs: partial reads, end of stream, broken peers and Close from another thread.
#include "support/stream.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

namespace talvane::support {
namespace {

using namespace std::chrono_literals;

bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// Two connected ends: [0] is used by the stream under test, [1] by the test as the peer.
struct Ends {
  int mine = -1;     // read and write end of the stream (a socket), or its read end (a pipe)
  int mineOut = -1;  // the stream's write end
  int peerIn = -1;   // where the peer reads what the stream writes
  int peerOut = -1;  // where the peer writes what the stream reads
};

enum class Kind { kSocketPair, kPipes };

Ends MakeEnds(Kind kind) {
  Ends e;
  if (kind == Kind::kSocketPair) {
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    e.mine = e.mineOut = sv[0];
    e.peerIn = e.peerOut = sv[1];
  } else {
    int toStream[2], fromStream[2];
    EXPECT_EQ(::pipe2(toStream, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(fromStream, O_CLOEXEC), 0);
    e.mine = toStream[0];
    e.peerOut = toStream[1];
    e.mineOut = fromStream[1];
    e.peerIn = fromStream[0];
  }
  return e;
}

void ClosePeer(const Ends& e) {
  ::close(e.peerOut);
  if (e.peerIn != e.peerOut) ::close(e.peerIn);
}

class FdStreamTest : public ::testing::TestWithParam<Kind> {};

// Reads return what is there, up to the buffer size, then EOF once the peer has closed.
TEST_P(FdStreamTest, PartialReadsThenEOF) {
  Ends e = MakeEnds(GetParam());
  FdStream stream(e.mine, e.mineOut, CloseFds::kYes);
  ASSERT_EQ(::write(e.peerOut, "0123456789", 10), 10);
  char buf[4];
  std::string got;
  while (got.size() < 10) {
    auto n = stream.Read(buf, sizeof buf);
    ASSERT_TRUE(n.ok()) << n.error().Message();
    ASSERT_GT(*n, 0u);
    ASSERT_LE(*n, sizeof buf);
    got.append(buf, *n);
  }
  EXPECT_EQ(got, "0123456789");
  ClosePeer(e);
  auto end = stream.Read(buf, sizeof buf);
  ASSERT_FALSE(end.ok());
  EXPECT_TRUE(end.error().Is(ErrEOF()));
  EXPECT_EQ(end.error().Message(), "EOF");
  EXPECT_EQ(ErrUnexpectedEOF().Message(), "unexpected EOF");
}

// A large write arrives whole while the peer drains it in small pieces.
TEST_P(FdStreamTest, WriteAllBytes) {
  Ends e = MakeEnds(GetParam());
  FdStream stream(e.mine, e.mineOut, CloseFds::kYes);
  std::string payload(1 << 20, '\0');
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7 + i / 251);
  auto drained = std::async(std::launch::async, [&] {
    std::string got;
    char buf[3000];
    while (got.size() < payload.size()) {
      ssize_t n = ::read(e.peerIn, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    return got;
  });
  EXPECT_FALSE(stream.Write(payload.data(), payload.size()).has_value());
  EXPECT_TRUE(drained.get() == payload);
  ClosePeer(e);
}

// Writing to a closed peer is an error, not a fatal signal (this test program keeps SIGPIPE's default).
TEST_P(FdStreamTest, BrokenPeerIsAnError) {
  Ends e = MakeEnds(GetParam());
  FdStream stream(e.mine, e.mineOut, CloseFds::kYes);
  ClosePeer(e);
  Status err = stream.Write("x", 1);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Message(), "write: broken pipe");
  // The process is still alive and a second write fails the same way.
  err = stream.Write("y", 1);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Message(), "write: broken pipe");
}

// Close from another thread wakes a blocked Read promptly; the descriptors are closed once it has left.
TEST_P(FdStreamTest, CloseWakesBlockedReader) {
  Ends e = MakeEnds(GetParam());
  FdStream stream(e.mine, e.mineOut, CloseFds::kYes);
  auto reader = std::async(std::launch::async, [&] {
    char buf[16];
    return stream.Read(buf, sizeof buf);
  });
  EXPECT_EQ(reader.wait_for(20ms), std::future_status::timeout);  // really blocked
  EXPECT_FALSE(stream.Close().has_value());
  ASSERT_EQ(reader.wait_for(10s), std::future_status::ready);
  auto result = reader.get();
  ASSERT_FALSE(result.ok());
  EXPECT_TRUE(result.error().Is(ErrClosed()));
  EXPECT_FALSE(IsOpen(e.mine));
  EXPECT_FALSE(IsOpen(e.mineOut));
  char buf[1];
  EXPECT_TRUE(stream.Read(buf, 1).error().Is(ErrClosed()));
  EXPECT_TRUE(stream.Write("x", 1)->Is(ErrClosed()));
  EXPECT_FALSE(stream.Close().has_value());  // a second Close changes nothing
  ClosePeer(e);
}

// Close also wakes a writer blocked on a peer that does not drain.
TEST_P(FdStreamTest, CloseWakesBlockedWriter) {
  Ends e = MakeEnds(GetParam());
  FdStream stream(e.mine, e.mineOut, CloseFds::kYes);
  std::string big(8 << 20, 'x');  // far more than a pipe or socket buffer holds
  auto writer = std::async(std::launch::async, [&] { return stream.Write(big.data(), big.size()); });
  EXPECT_EQ(writer.wait_for(20ms), std::future_status::timeout);
  EXPECT_FALSE(stream.Close().has_value());
  ASSERT_EQ(writer.wait_for(10s), std::future_status::ready);
  Status err = writer.get();
  ASSERT_TRUE(err.has_value());
  EXPECT_TRUE(err->Is(ErrClosed()));
  ClosePeer(e);
}

// With CloseFds::kNo, Close leaves the descriptors open and usable.
TEST_P(FdStreamTest, CloseWithoutOwnership) {
  Ends e = MakeEnds(GetParam());
  {
    FdStream stream(e.mine, e.mineOut, CloseFds::kNo);
    EXPECT_FALSE(stream.Close().has_value());
    EXPECT_FALSE(stream.Write("ok", 2).has_value());
  }
  EXPECT_TRUE(IsOpen(e.mine));
  EXPECT_TRUE(IsOpen(e.mineOut));
  char buf[2];
  EXPECT_EQ(::read(e.peerIn, buf, 2), 2);
  ::close(e.mine);
  if (e.mineOut != e.mine) ::close(e.mineOut);
  ClosePeer(e);
}

// Close racing with reads and writes in other threads never touches a closed descriptor (run under TSan/ASan).
TEST_P(FdStreamTest, CloseRacesWithCalls) {
  for (int round = 0; round < 50; ++round) {
    Ends e = MakeEnds(GetParam());
    FdStream stream(e.mine, e.mineOut, CloseFds::kYes);
    std::thread reader([&] {
      char buf[64];
      while (stream.Read(buf, sizeof buf).ok()) {
      }
    });
    std::thread writer([&] {
      while (!stream.Write("data", 4)) {
      }
    });
    std::thread peer([&] {
      char buf[256];
      while (::read(e.peerIn, buf, sizeof buf) > 0) {
      }
    });
    (void)::write(e.peerOut, "in", 2);
    std::this_thread::sleep_for(std::chrono::microseconds(round * 20));
    EXPECT_FALSE(stream.Close().has_value());
    reader.join();
    writer.join();
    if (GetParam() == Kind::kPipes) {
      EXPECT_FALSE(IsOpen(e.mineOut));  // the peer's reader now sees the end
    }
    peer.join();
    ClosePeer(e);
  }
}

// A stream over no descriptor fails at once instead of waiting forever.
TEST(FdStream, InvalidDescriptorFails) {
  FdStream stream(-1, -1, CloseFds::kYes);
  char buf[1];
  auto n = stream.Read(buf, 1);
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.error().Message(), "read: bad file descriptor");
  Status err = stream.Write("x", 1);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Message(), "write: bad file descriptor");
}

INSTANTIATE_TEST_SUITE_P(Ends, FdStreamTest, ::testing::Values(Kind::kSocketPair, Kind::kPipes),
                         [](const auto& info) { return info.param == Kind::kSocketPair ? "SocketPair" : "Pipes"; });

}  // namespace
}  // namespace talvane::support
