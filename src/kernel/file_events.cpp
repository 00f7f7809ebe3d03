#include "kernel/file_events.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/thread.h"

namespace kesti::kernel {

namespace {

// The event bits of a mask: a flag such as IN_MASK_ADD is the hub's to set, never a subscriber's.
constexpr uint32_t kEventBits = IN_ALL_EVENTS;

}  // namespace

FileEvents::Subscription::~Subscription() { hub_->unsubscribe(id_); }

base::Status FileEvents::Subscription::Watch(const std::string& path, uint32_t mask) {
  return hub_->watch(id_, path, mask);
}

size_t FileEvents::Subscription::Watched() const { return hub_->watchedBy(id_); }

base::Result<std::shared_ptr<FileEvents>> FileEvents::Start() {
  int in = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (in < 0) return base::ErrnoError("inotify_init1", errno);
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    int err = errno;
    ::close(in);
    return base::ErrnoError("eventfd", err);
  }
  std::shared_ptr<FileEvents> hub(new FileEvents(in, wake));
  hub->thread_ = std::thread([p = hub.get()] { p->run(); });
  return hub;
}

base::Result<std::shared_ptr<FileEvents>> FileEvents::SharedOrOwn(
    std::shared_ptr<FileEvents> shared) {
  if (shared) return shared;
  return Start();
}

FileEvents::FileEvents(int inotify_fd, int wake_fd) : inotify_fd_(inotify_fd), wake_fd_(wake_fd) {}

FileEvents::~FileEvents() {
  Stop();
  ::close(wake_fd_);
  ::close(inotify_fd_);
}

void FileEvents::Stop() {
  stop_.request_stop();
  std::vector<std::shared_ptr<PolledSource>> sources;
  {
    std::lock_guard lock(mu_);
    sources = sources_;
  }
  // A source waiting for room in its output lets go.
  for (const auto& s : sources) s->Interrupt();
  wake();
  if (thread_.joinable()) thread_.join();
}

void FileEvents::wake() {
  uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
}

std::unique_ptr<FileEvents::Subscription> FileEvents::Subscribe(Deliver deliver) {
  std::lock_guard lock(mu_);
  const uint64_t id = next_id_++;
  subscribers_[id] = std::make_shared<Deliver>(std::move(deliver));
  return std::unique_ptr<Subscription>(new Subscription(shared_from_this(), id));
}

uint32_t FileEvents::maskLocked(int32_t wd) const {
  uint32_t mask = 0;
  if (auto it = watched_.find(wd); it != watched_.end()) {
    for (const auto& [id, m] : it->second.masks) mask |= m;
  }
  return mask;
}

base::Status FileEvents::watch(uint64_t id, const std::string& path, uint32_t mask) {
  std::lock_guard lock(mu_);
  // The same object gives the same descriptor: its mask grows to cover every subscriber.
  int wd = ::inotify_add_watch(inotify_fd_, path.c_str(), (mask & kEventBits) | IN_MASK_ADD);
  if (wd < 0) return base::ErrnoError("inotify_add_watch " + path, errno);
  auto& w = watched_[wd];
  if (w.path.empty()) w.path = path;
  w.masks[id] |= mask & kEventBits;
  return {};
}

size_t FileEvents::watchedBy(uint64_t id) const {
  std::lock_guard lock(mu_);
  return static_cast<size_t>(std::count_if(watched_.begin(), watched_.end(), [&](const auto& kv) {
    return kv.second.masks.contains(id);
  }));
}

size_t FileEvents::InotifyWatches() const {
  std::lock_guard lock(mu_);
  return watched_.size();
}

void FileEvents::unsubscribe(uint64_t id) {
  std::unique_lock lock(mu_);
  subscribers_.erase(id);
  for (auto it = watched_.begin(); it != watched_.end();) {
    if (it->second.masks.erase(id) == 0) {
      ++it;
      continue;
    }
    if (it->second.masks.empty()) {
      (void)::inotify_rm_watch(inotify_fd_, it->first);
      it = watched_.erase(it);
      continue;
    }
    // What the others still want, and no more.
    (void)::inotify_add_watch(inotify_fd_, it->second.path.c_str(), maskLocked(it->first));
    ++it;
  }
  // A delivery in progress may still use what the subscriber handed over.
  idle_.wait(lock, [&] { return delivering_ != id; });
}

void FileEvents::Attach(std::shared_ptr<PolledSource> source) {
  {
    std::lock_guard lock(mu_);
    sources_.push_back(std::move(source));
  }
  wake();
}

void FileEvents::Detach(const std::shared_ptr<PolledSource>& source) {
  source->Interrupt();
  std::unique_lock lock(mu_);
  std::erase(sources_, source);
  wake();
  idle_.wait(lock, [&] { return reading_ != source.get(); });
}

void FileEvents::readInotify() {
  alignas(inotify_event) char buf[64 * 1024];
  struct Item {
    std::shared_ptr<Deliver> deliver;
    uint64_t id;
    InotifyChange change;
  };
  std::vector<Item> items;
  for (;;) {
    ssize_t n = ::read(inotify_fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    items.clear();
    {
      std::lock_guard lock(mu_);
      for (auto& r : DecodeInotify(std::string_view(buf, static_cast<size_t>(n)))) {
        if (r.mask & IN_Q_OVERFLOW) {
          for (const auto& [id, d] : subscribers_) items.push_back({d, id, {"", IN_Q_OVERFLOW}});
          continue;
        }
        auto w = watched_.find(r.wd);
        if (w == watched_.end()) continue;
        const std::string path = r.name.empty() ? w->second.path : w->second.path + "/" + r.name;
        for (const auto& [id, mask] : w->second.masks) {
          if (!(r.mask & mask)) continue;
          if (auto s = subscribers_.find(id); s != subscribers_.end()) {
            items.push_back({s->second, id, {path, r.mask}});
          }
        }
        // The object is gone (or its watch removed): the descriptor may be given again.
        if (r.mask & IN_IGNORED) watched_.erase(w);
      }
    }
    for (auto& item : items) {
      {
        std::lock_guard lock(mu_);
        if (!subscribers_.contains(item.id)) continue;  // unsubscribed meanwhile
        delivering_ = item.id;
      }
      (*item.deliver)(item.change);
      {
        std::lock_guard lock(mu_);
        delivering_ = 0;
      }
      idle_.notify_all();
    }
  }
}

void FileEvents::run() {
  base::NameThread("kesti-fileevent");
  const std::stop_token token = stop_.get_token();
  std::vector<pollfd> fds;
  std::vector<std::shared_ptr<PolledSource>> sources;
  while (!token.stop_requested()) {
    {
      std::lock_guard lock(mu_);
      sources = sources_;
    }
    fds.assign({{wake_fd_, POLLIN, 0}, {inotify_fd_, POLLIN, 0}});
    for (const auto& s : sources) fds.push_back({s->Fd(), POLLIN, 0});
    // Waits for a change or for a word from another thread: nothing wakes it while all is quiet.
    if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) return;
    if (token.stop_requested()) break;
    if (fds[0].revents) {
      uint64_t n;
      (void)!::read(wake_fd_, &n, sizeof n);
    }
    if (fds[1].revents) readInotify();
    for (size_t i = 0; i < sources.size(); ++i) {
      if (!fds[i + 2].revents) continue;
      {
        std::lock_guard lock(mu_);
        // Detached meanwhile: not read again.
        if (std::find(sources_.begin(), sources_.end(), sources[i]) == sources_.end()) continue;
        reading_ = sources[i].get();
      }
      const bool more = sources[i]->ReadReady(token);
      {
        std::lock_guard lock(mu_);
        reading_ = nullptr;
        if (!more) std::erase(sources_, sources[i]);
      }
      idle_.notify_all();
    }
    sources.clear();
  }
}

FileWrites::FileWrites(FileEvents& hub)
    : sub_(hub.Subscribe([this](const InotifyChange& c) {
        if (c.mask & IN_Q_OVERFLOW) {
          lost_.fetch_add(1);
          return;
        }
        // Directories are not files.
        if (!(c.mask & kCreateOrWrite) || (c.mask & IN_ISDIR)) return;
        if (queue_.TrySend(c.path) != base::SendStatus::kOk) lost_.fetch_add(1);
      })) {}

bool FileWrites::Wait(std::stop_token token, std::chrono::milliseconds timeout,
                      std::vector<std::string>& paths, uint64_t& lost) {
  if (token.stop_requested()) return false;
  auto got = queue_.RecvUntil(std::chrono::steady_clock::now() + timeout, token);
  if (got.status == base::RecvStatus::kCancelled) return false;
  if (got.status == base::RecvStatus::kValue) {
    paths.push_back(std::move(*got.value));
    while (auto more = queue_.TryRecv()) paths.push_back(std::move(*more));
  }
  lost += lost_.exchange(0);
  return true;
}

}  // namespace kesti::kernel
