// Prints as a loaded module makes them: formats in text that counts as fixed
// while registered, into a streamed log read by one listener.
#pragma once

#include <HostMachine.h>

#include <cstring>

namespace logtest {

/// Formats held in text that counts as fixed while registered, as a loaded
/// module's read-only text does; Set rewrites them (unregistered meanwhile).
class FixedFormats {
public:
  FixedFormats() { host::AddConstantText(Text_, sizeof Text_); }
  ~FixedFormats() { host::RemoveConstantText(Text_); }
  FixedFormats(const FixedFormats &) = delete;
  FixedFormats &operator=(const FixedFormats &) = delete;
  const char *Set(const char *Format) {
    host::RemoveConstantText(Text_);
    std::strncpy(Text_, Format, sizeof Text_ - 1);
    host::AddConstantText(Text_, sizeof Text_);
    return Text_;
  }

private:
  char Text_[256] = {};
};

/// A current machine whose log streams its lines to Reader alone.
struct StreamedMachine {
  host::HostMachine Machine;
  explicit StreamedMachine(host::LogListener &Reader) {
    Machine.MakeCurrent();
    Machine.Log.Keep = false;
    Machine.Log.Listener = &Reader;
  }
  ~StreamedMachine() { Machine.Log.Listener = nullptr; }
};

} // namespace logtest
