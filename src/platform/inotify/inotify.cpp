/*
 * Wraps an inotify descriptor plus an eventfd that serves only as a wake-up. New creates both
 * non-blocking and close-on-exec; Add and Remove check closed_ and then call the kernel; Read
 * polls both descriptors, reads a batch of variable-length records into buf_ and splits it into
 * Events. Close sets closed_ once and writes to the eventfd, so a Read blocked in poll returns
 * ErrClosed. The descriptors are closed only by the destructor.
 */
#include "platform/inotify/inotify.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace platform::inotify {

namespace {

std::string Errno(int err) { return std::strerror(err); }

}  // namespace

// Allocated once and never freed, so every call returns the same object and the reference stays
// valid until the process ends.
const Error& ErrClosed() {
  static const auto* err = new Error("inotify watcher closed");
  return *err;
}

const Error& ErrLimit() {
  static const auto* err = new Error("inotify watch limit reached");
  return *err;
}

Result<std::unique_ptr<Watcher>> Watcher::New() {
  // With IN_NONBLOCK, a poll wake-up with nothing left to read shows up as EAGAIN, which Read
  // retries, instead of a blocking read.
  file::Fd fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!fd) return Fail("inotify init: " + Errno(errno));
  // The counter starts at zero, so this descriptor becomes readable only after Close writes to it.
  file::Fd wake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!wake) return Fail("inotify wake eventfd: " + Errno(errno));
  return std::unique_ptr<Watcher>(new Watcher(std::move(fd), std::move(wake)));
}

// Room for many records; one needs at most sizeof(inotify_event)+NAME_MAX+1.
Watcher::Watcher(file::Fd fd, file::Fd wake_fd)
    : fd_(std::move(fd)), wake_fd_(std::move(wake_fd)), buf_(64 * 1024) {}

Watcher::~Watcher() = default;

Result<int> Watcher::Add(const std::string& path, uint32_t mask) {
  if (closed_.load()) return Fail(ErrClosed());
  int wd = ::inotify_add_watch(fd_.get(), path.c_str(), mask);
  if (wd < 0) {
    const int err = errno;
    std::string message = fmt::format("inotify watch {}: {}", path, Errno(err));
    // For inotify_add_watch, ENOSPC means the watch limit, so ErrLimit is attached as the cause to
    // let callers tell it apart; other failures carry only the message naming the path.
    if (err == ENOSPC) return Fail(Error(std::move(message), ErrLimit()));
    return Fail(std::move(message));
  }
  return wd;
}

// A default Error means success.
Error Watcher::Remove(int wd) {
  if (closed_.load()) return ErrClosed();
  if (::inotify_rm_watch(fd_.get(), wd) < 0) {
    return Error(fmt::format("inotify remove watch {}: {}", wd, Errno(errno)));
  }
  return {};
}

Result<std::vector<Event>> Watcher::Read() {
  for (;;) {
    if (closed_.load()) return Fail(ErrClosed());
    // Rebuilt on every pass because poll writes into revents; the timeout of -1 waits with no
    // deadline.
    pollfd fds[2] = {{fd_.get(), POLLIN, 0}, {wake_fd_.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return Fail("inotify poll: " + Errno(errno));
    }
    // The wake counter is never drained, so every later Read stops here too.
    if (fds[1].revents != 0) return Fail(ErrClosed());
    // Neither descriptor reported anything, so it waits again.
    if (fds[0].revents == 0) continue;

    // One read returns as many whole records as fit in buf_.
    ssize_t n = ::read(fd_.get(), buf_.data(), buf_.size());
    if (n < 0) {
      // EAGAIN means another wake-up consumed nothing; it goes back to poll.
      if (errno == EINTR || errno == EAGAIN) continue;
      return Fail("inotify read: " + Errno(errno));
    }

    std::vector<Event> events;
    size_t off = 0;
    const auto size = static_cast<size_t>(n);
    while (off + sizeof(inotify_event) <= size) {
      inotify_event head;
      // memcpy rather than a cast, because a record inside the char buffer need not be aligned for
      // inotify_event.
      std::memcpy(&head, buf_.data() + off, sizeof head);
      const char* name = buf_.data() + off + sizeof head;
      if (off + sizeof head + head.len > size) break;  // the kernel never splits a record
      // The name is NUL-padded up to len.
      events.push_back(
          Event{head.wd, head.mask, head.cookie, std::string(name, ::strnlen(name, head.len))});
      // head.len counts the name and its padding, so the next record starts right after it.
      off += sizeof head + head.len;
    }
    // An empty batch goes back to poll, so Read never returns an empty vector.
    if (!events.empty()) return events;
  }
}

void Watcher::Close() {
  // exchange lets only the first Close write to the eventfd; later calls return at once.
  if (closed_.exchange(true)) return;
  uint64_t one = 1;
  // Cannot fail short of a full counter, which one write never reaches.
  [[maybe_unused]] ssize_t n = ::write(wake_fd_.get(), &one, sizeof one);
}

}  // namespace platform::inotify
