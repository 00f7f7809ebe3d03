#include "kernel/inotify_watch.h"

#include <sys/inotify.h>

#include <cstring>

namespace kesti::kernel {

std::vector<InotifyRecord> DecodeInotify(std::string_view buf) {
  std::vector<InotifyRecord> out;
  size_t off = 0;
  while (buf.size() - off >= sizeof(inotify_event)) {
    inotify_event ev;
    std::memcpy(&ev, buf.data() + off, sizeof ev);
    if (ev.len > buf.size() - off - sizeof ev) break;
    InotifyRecord r;
    r.wd = ev.wd;
    r.mask = ev.mask;
    std::string_view name(buf.data() + off + sizeof ev, ev.len);
    r.name = std::string(name.substr(0, name.find('\0')));
    out.push_back(std::move(r));
    off += sizeof ev + ev.len;
  }
  return out;
}

}  // namespace kesti::kernel
