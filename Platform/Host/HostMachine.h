// The host stand-in for the SMM environment: virtual clock, debug sink,
// SMM pool, protocol databases, event groups and the I/O, MMIO and PCI
// buses that route each access of the module to an attached device model.
//
// One HostMachine is current at a time; the C functions the module calls
// (DebugPrint, MmioRead32, gSmst->SmmAllocatePool, ...) act on it.
#pragma once

#include <Uefi.h>
#include <Protocol/SmmBase2.h>

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace host {

std::string GuidToString(const EFI_GUID &Guid);
bool GuidEqual(const EFI_GUID &A, const EFI_GUID &B);
/// Name of a status as the firmware print library prints it for %r.
std::string StatusName(EFI_STATUS Status);

// ---------------------------------------------------------------------------
// Virtual clock. Waits of the module advance it; devices schedule deadlines
// and are called when the clock passes them.
class VirtualClock {
public:
  uint64_t NowNs() const { return Now_; }
  uint64_t NowUs() const { return Now_ / 1000; }
  /// A wait that reaches no deadline (the module's polls, mostly) only moves
  /// the time: inline, without a look at the timers.
  void AdvanceNs(uint64_t Ns) {
    const uint64_t Target = Now_ + Ns;
    if (Target < Due_) {
      Now_ = Target;
      return;
    }
    RunUntil(Target);
  }
  void AdvanceUs(uint64_t Us) { AdvanceNs(Us * 1000); }
  /// Runs Fn once when the clock reaches AtNs (at once if already past,
  /// on the next advance). Returns an id for Cancel.
  uint64_t At(uint64_t AtNs, std::function<void()> Fn);
  void Cancel(uint64_t Id);
  void Reset();

private:
  struct Timer {
    uint64_t When;
    uint64_t Id;
    std::function<void()> Fn;
  };
  /// Runs every timer due by Target, in order, and leaves the time there.
  void RunUntil(uint64_t Target);
  /// No timer is due before Due_ (it may be earlier than the earliest timer,
  /// never later): waits that end before it run nothing.
  void NoteDue();

  uint64_t Now_ = 0;
  uint64_t NextId_ = 1;
  uint64_t Due_ = UINT64_MAX;
  std::vector<Timer> Timers_;
};

// ---------------------------------------------------------------------------
// Debug sink: keeps whole lines with the level of the print that began them.
struct LogLine {
  UINTN Level;
  std::string Text;
};

/// Where a line's text came from the arguments of its prints: the output of
/// each conversion (number, string, character, status) as [Begin, End) in
/// the line. Known only while every print of the line had a format fixed in
/// a loaded module's read-only image (see AddConstantText): the rest of the
/// line is then text of those formats. Otherwise (a format in writable
/// memory or the program's own, text written as such, a print of several
/// lines, more fields than kept) Known is false and any part of the line may
/// come from anywhere.
struct LogFields {
  static constexpr size_t kMax = 8;
  struct Span {
    uint32_t Begin, End;
  };
  bool Known = false;
  uint32_t Count = 0;
  Span Spans[kMax];

  void Add(size_t Begin, size_t End) {
    if (!Known) return;
    if (Count == kMax) {
      Known = false;
      return;
    }
    Spans[Count++] = {static_cast<uint32_t>(Begin), static_cast<uint32_t>(End)};
  }
};

/// A whole line as a listener is handed it: the text is the log's own
/// buffer, valid for the call (a listener keeps a copy of what it keeps).
struct LineView {
  UINTN Level;
  std::string_view Text;
};

/// A reader of every whole line, called after OnLine.
class LogListener {
public:
  virtual void OnLine(const LineView &Line, const LogFields &Fields) = 0;

protected:
  ~LogListener() = default;
};

/// A growing text buffer for the printer: room is made before it is written.
/// A line's worth is held in place; longer text moves to the heap.
class PrintBuffer {
public:
  PrintBuffer() = default;
  PrintBuffer(const PrintBuffer &) = delete;
  PrintBuffer &operator=(const PrintBuffer &) = delete;
  const char *Data() const { return Data_; }
  size_t Size() const { return Size_; }
  bool Empty() const { return Size_ == 0; }
  char Back() const { return Data_[Size_ - 1]; }
  void Clear() { Size_ = 0; }
  void Truncate(size_t Size) { Size_ = Size; }
  /// At least N bytes writable at the end.
  char *Room(size_t N) {
    if (Capacity_ - Size_ < N) Grow(N);
    return Data_ + Size_;
  }
  void Commit(size_t N) { Size_ += N; }
  void Append(const char *Text, size_t N) {
    std::memcpy(Room(N), Text, N);
    Size_ += N;
  }

private:
  void Grow(size_t N);
  char Inline_[256];
  char *Data_ = Inline_;
  std::unique_ptr<char[]> Heap_;
  size_t Size_ = 0;
  size_t Capacity_ = sizeof Inline_;
};

/// Text at [Begin, Begin + Size) never changes while registered (a loaded
/// module's read-only segments): a format there has fixed literal text.
void AddConstantText(const void *Begin, size_t Size);
void RemoveConstantText(const void *Begin);
bool IsConstantText(const void *Text);

class DebugLog {
public:
  /// Levels printed; the rest is dropped before formatting.
  UINTN Mask = 0x80000042u;
  /// Whether DEBUG prints at all (the debug library's print switch).
  bool PrintEnabled = true;
  /// Whether ASSERT, ASSERT_EFI_ERROR and CR test their conditions.
  bool AssertEnabled = true;
  /// Keep lines in Lines (tests compare them). Off for long runs that only stream.
  bool Keep = true;
  /// Called with each whole line (no line end), after the level filter.
  std::function<void(const LogLine &)> OnLine;
  /// Called with each whole line after OnLine, with where its fields lie.
  /// With lines not kept and no OnLine, a line is handed to it as it was
  /// formatted, without a copy.
  LogListener *Listener = nullptr;

  /// Formats a print into the line in progress (DebugPrint's work once its
  /// level is let through) and hands out each line it ends.
  void Print(UINTN Level, const char *Format, va_list Args);
  void Write(UINTN Level, const char *Text, size_t Length);
  void Flush();
  const std::vector<LogLine> &Lines() const { return Lines_; }
  void Clear();
  /// True when some kept line contains Needle.
  bool Contains(const std::string &Needle) const;
  size_t Count(const std::string &Line) const;

private:
  std::vector<LogLine> Lines_;
  /// The line in progress is formatted into one of two buffers. A line
  /// handed to the handlers stays in its buffer while they read it; prints
  /// they make go to the other one, which is then the line in progress.
  PrintBuffer Buffers_[2];
  LogFields Fields_[2];  ///< the fields of the line in each buffer
  unsigned Current_ = 0;
  PrintBuffer &Pending() { return Buffers_[Current_]; }
  LogFields &Fields() { return Fields_[Current_]; }
  UINTN PendingLevel_ = 0;
  bool HavePending_ = false;
  PrintBuffer Spill_;    ///< a print of several lines, split as text
  LogLine Streamed_{0, {}};  ///< the line OnLine reads when lines are not kept (its buffer is reused)
  unsigned InOnLine_ = 0;
  void Begin(UINTN Level) {
    if (HavePending_) return;
    PendingLevel_ = Level;
    HavePending_ = true;
    Fields().Known = true;
    Fields().Count = 0;
  }
  /// Hands the line in progress out (to the listener alone, or as a copy).
  void Emit() {
    HavePending_ = false;
    if (InOnLine_ != 0 || Keep || OnLine) return EmitCopied();
    // The line stays in its buffer while it is handed out; the handlers'
    // prints begin the next line in the other one.
    const unsigned Line = Current_;
    Current_ ^= 1;
    if (Listener != nullptr) {
      ++InOnLine_;
      Listener->OnLine(LineView{PendingLevel_, std::string_view(Buffers_[Line].Data(), Buffers_[Line].Size())},
                       Fields_[Line]);
      --InOnLine_;
    }
    Buffers_[Line].Clear();
  }
  void EmitCopied();
};

struct AssertRecord {
  std::string File;
  UINTN Line;
  std::string Text;
};

// ---------------------------------------------------------------------------
// SMM pool with accounting and failure injection.
class Pool {
public:
  ~Pool();
  EFI_STATUS Allocate(EFI_MEMORY_TYPE Type, UINTN Size, VOID **Buffer);
  /// As Allocate, counted and failed alike, but every byte zero and no
  /// pattern written first (AllocateZeroPool's block: the pattern would be
  /// cleared before the module sees it).
  EFI_STATUS AllocateZeroed(EFI_MEMORY_TYPE Type, UINTN Size, VOID **Buffer);
  EFI_STATUS Free(VOID *Buffer);
  size_t OutstandingBlocks() const { return Blocks_.size(); }
  size_t OutstandingBytes() const;
  uint64_t AllocationCount() const { return Allocations_; }
  uint64_t BadFrees() const { return BadFrees_; }
  size_t PeakBytes() const { return PeakBytes_; }
  /// The Nth allocation from now (1 = the next one) fails.
  void FailAllocation(uint64_t N) { FailAt_ = Allocations_ + N; }
  /// Every allocation of at least Size bytes fails.
  void FailAllocationsOfAtLeast(UINTN Size) { FailSize_ = Size; }
  /// While on, allocations neither count towards FailAllocation nor fail:
  /// a tool's own calls into the module leave the injected faults to the
  /// module's work.
  void SuspendFaults(bool On) { Suspended_ = On; }
  bool FaultsSuspended() const { return Suspended_; }
  void ReleaseAll();
  /// One line per outstanding block: size and pool type.
  std::vector<std::string> Report() const;

private:
  EFI_STATUS Hand(EFI_MEMORY_TYPE Type, UINTN Size, VOID **Buffer, bool Zeroed);

  struct Block {
    UINTN Size;
    EFI_MEMORY_TYPE Type;
    size_t Capacity;  ///< bytes behind the block (a reused large block may hold more)
  };
  std::map<void *, Block> Blocks_;
  uint64_t Allocations_ = 0;
  uint64_t FailAt_ = 0;
  UINTN FailSize_ = 0;
  bool Suspended_ = false;
  uint64_t BadFrees_ = 0;
  size_t Bytes_ = 0;
  size_t PeakBytes_ = 0;
};

// ---------------------------------------------------------------------------
class ProtocolDatabase {
public:
  struct Entry {
    EFI_HANDLE Handle;
    EFI_GUID Guid;
    VOID *Interface;
  };
  EFI_STATUS Install(EFI_HANDLE *Handle, const EFI_GUID &Guid, VOID *Interface);
  EFI_STATUS Locate(const EFI_GUID &Guid, VOID **Interface) const;
  bool Remove(const EFI_GUID &Guid);
  VOID *Find(const EFI_GUID &Guid) const;
  size_t Count(const EFI_GUID &Guid) const;
  const std::vector<Entry> &Entries() const { return Entries_; }
  /// The next installations of Guid fail with Status.
  void FailInstall(const EFI_GUID &Guid, EFI_STATUS Status);
  void Clear();

private:
  std::vector<Entry> Entries_;
  std::vector<std::pair<EFI_GUID, EFI_STATUS>> Failures_;
  uintptr_t NextHandle_ = 0x1000;
};

// ---------------------------------------------------------------------------
// Buses. A device claims ports, address ranges or a PCI function.
class IoDevice {
public:
  virtual ~IoDevice() = default;
  virtual UINT8 In8(UINT16 Port) = 0;
  virtual void Out8(UINT16 Port, UINT8 Value) = 0;
};

class MmioDevice {
public:
  virtual ~MmioDevice() = default;
  /// True when the device decodes Address (it may move, like a BAR).
  virtual bool Claims(UINT64 Address) const = 0;
  /// Width is 1, 2 or 4 bytes.
  virtual UINT32 Read(UINT64 Address, unsigned Width) = 0;
  virtual void Write(UINT64 Address, unsigned Width, UINT32 Value) = 0;

  /// False where the device never claims: outside the bounds it keeps (all
  /// addresses unless it narrows them). The bus asks Claims only within
  /// them, so that an access passes the devices that cannot decode it
  /// without a call into each.
  bool MayClaim(UINT64 Address) const { return Address >= DecodeFirst_ && Address <= DecodeLast_; }

  /// True when Claims is true at every address of the bounds (and so the
  /// bus need not ask it there).
  bool ClaimsAllOfBounds() const { return ClaimsAll_; }

  /// Changes of any device's bounds so far (in any thread): the bus's
  /// remembered hits hold while it stays the same.
  static uint64_t BoundsChanges() { return BoundsChanges_.load(std::memory_order_relaxed); }

protected:
  /// Everything the device may claim lies in [First, Last]; a device whose
  /// window moves sets the bounds anew with every change that moves it.
  void DecodeWithin(UINT64 First, UINT64 Last) { SetBounds(First, Last, false); }
  /// The device claims all of [First, Last] and nothing else until its
  /// bounds are set anew (its Claims must say so too).
  void DecodeExactly(UINT64 First, UINT64 Last) { SetBounds(First, Last, true); }
  void DecodeNothing() { DecodeWithin(1, 0); }

private:
  void SetBounds(UINT64 First, UINT64 Last, bool ClaimsAll) {
    DecodeFirst_ = First;
    DecodeLast_ = Last;
    ClaimsAll_ = ClaimsAll;
    BoundsChanges_.fetch_add(1, std::memory_order_relaxed);
  }
  UINT64 DecodeFirst_ = 0;
  UINT64 DecodeLast_ = ~0ull;
  bool ClaimsAll_ = false;
  static std::atomic<uint64_t> BoundsChanges_;
};

class PciFunction {
public:
  virtual ~PciFunction() = default;
  virtual UINT32 ConfigRead(UINT32 Register, unsigned Width) = 0;
  virtual void ConfigWrite(UINT32 Register, unsigned Width, UINT32 Value) = 0;
};

struct BusAccess {
  char Kind;      // 'I' I/O, 'M' MMIO, 'C' PCI CF8, 'E' PCI Express
  bool Write;
  UINT64 Address; // port, memory address, or Bus<<20|Dev<<15|Fn<<12|Reg
  unsigned Width;
  UINT32 Value;
};

class Buses {
public:
  Buses() = default;
  Buses(const Buses &) = delete;
  Buses &operator=(const Buses &) = delete;
  /// Moves the attachments, the trace and the table (the one left behind
  /// is empty).
  Buses(Buses &&Other) noexcept { *this = std::move(Other); }
  Buses &operator=(Buses &&Other) noexcept;
  void AttachIo(UINT16 First, UINT16 Last, IoDevice *Device);
  void AttachMmio(MmioDevice *Device);
  void AttachPci(UINT8 Bus, UINT8 Device, UINT8 Function, PciFunction *Fn);
  void DetachAll();

  UINT8 IoRead8(UINT16 Port);
  void IoWrite8(UINT16 Port, UINT8 Value);
  /// The module polls status registers in tight loops: an untraced read
  /// goes inline to the function (PCI) or to the device that claimed the
  /// same address last time (MMIO), the rest out of line.
  UINT32 MmioRead(UINT64 Address, unsigned Width) {
    if (!Trace) {
      const MmioHit &H = MmioHits_[(Address >> 2) % kMmioHits];
      if (H.Address == Address && H.BoundsChanges == MmioDevice::BoundsChanges()) {
        if (H.ClaimsAll) return H.Device->Read(Address, Width);
        return MmioReadRemembered(H, Address, Width);
      }
    }
    return MmioReadScanning(Address, Width);
  }
  void MmioWrite(UINT64 Address, unsigned Width, UINT32 Value);
  /// Address as Bus<<20|Dev<<15|Fn<<12|Reg. Kind 'C' or 'E' for the trace.
  UINT32 PciRead(UINT64 Address, unsigned Width, char Kind) {
    if (Trace) return PciReadTraced(Address, Width, Kind);
    PciFunction *Fn = Pci_[(Address >> 12) & 0xFFFF];
    return Fn != nullptr ? Fn->ConfigRead(static_cast<UINT32>(Address & 0xFFF), Width) : AllOnes(Width);
  }
  void PciWrite(UINT64 Address, unsigned Width, UINT32 Value, char Kind);

  /// Every access in order, when tracing is on.
  bool Trace = false;
  std::vector<BusAccess> Accesses;
  uint64_t UnclaimedMmioWrites = 0;

private:
  struct IoRange {
    UINT16 First, Last;
    IoDevice *Device;
  };
  /// A device that claimed Address while no device attached before it had
  /// bounds around Address, and the bounds changes then: until they change,
  /// only that device may claim it (it is asked again at every read, unless
  /// it claimed all of its bounds then). An empty entry's count is one the
  /// bounds changes never reach.
  struct MmioHit {
    UINT64 Address = 0;
    MmioDevice *Device = nullptr;
    uint64_t BoundsChanges = UINT64_MAX;
    bool ClaimsAll = false;
  };
  static constexpr size_t kMmioHits = 8;
  std::vector<IoRange> Io_;
  std::vector<MmioDevice *> Mmio_;
  MmioHit MmioHits_[kMmioHits];
  // Bus, device and function index a flat table (every configuration
  // access looks its function up; the ME status is polled in tight loops).
  // Until the first attach it is a shared empty table, so that a lookup
  // never asks whether there is one; the bus's own is allocated once and
  // detaching clears the entries that were set.
  static constexpr size_t kPciFunctions = 1u << 16;
  static PciFunction *NoFunctions_[kPciFunctions];
  std::unique_ptr<PciFunction *[]> OwnPci_;
  PciFunction **Pci_ = NoFunctions_;
  std::vector<uint32_t> PciAttached_;
  PciFunction *PciAt(uint32_t Key) const { return Pci_[Key]; }
  static UINT32 AllOnes(unsigned Width) { return Width == 4 ? 0xFFFFFFFFu : (Width == 2 ? 0xFFFFu : 0xFFu); }
  UINT32 MmioReadScanning(UINT64 Address, unsigned Width);
  /// A remembered device that decodes only part of its bounds: asked first.
  UINT32 MmioReadRemembered(const MmioHit &Hit, UINT64 Address, unsigned Width);
  UINT32 PciReadTraced(UINT64 Address, unsigned Width, char Kind);
  void ForgetMmioHits();
  void Record(char Kind, bool Write, UINT64 Address, unsigned Width, UINT32 Value) {
    if (Trace) Accesses.push_back({Kind, Write, Address, Width, Value});
  }
};

// ---------------------------------------------------------------------------
class EventGroups {
public:
  struct Event {
    UINT32 Type;
    EFI_TPL Tpl;
    EFI_EVENT_NOTIFY Notify;
    const VOID *Context;
    EFI_GUID Group;
    bool HasGroup;
  };
  EFI_STATUS Create(UINT32 Type, EFI_TPL Tpl, EFI_EVENT_NOTIFY Notify, const VOID *Context,
                    const EFI_GUID *Group, EFI_EVENT *Out);
  /// Calls the notify function of every event in Group.
  size_t Signal(const EFI_GUID &Group);
  size_t Count() const { return Events_.size(); }
  /// The events created so far, in order of creation.
  const std::vector<std::unique_ptr<Event>> &Events() const { return Events_; }
  void Clear() { Events_.clear(); }

private:
  std::vector<std::unique_ptr<Event>> Events_;
};

// ---------------------------------------------------------------------------
class HostMachine {
public:
  HostMachine();
  ~HostMachine();
  HostMachine(const HostMachine &) = delete;
  HostMachine &operator=(const HostMachine &) = delete;

  /// The machine the module's calls act on (every bus access asks: inline).
  static HostMachine *Current() {
    if (Current_ == nullptr) NoMachine();
    return Current_;
  }
  void MakeCurrent();

  VirtualClock Clock;
  DebugLog Log;
  std::vector<AssertRecord> Asserts;
  Pool SmmPool;
  ProtocolDatabase SmmProtocols;
  ProtocolDatabase BootProtocols;
  EventGroups Events;
  Buses Bus;

  /// What InSmm answers.
  bool InSmm = true;

  EFI_SYSTEM_TABLE *SystemTable() { return &SystemTable_; }
  EFI_SMM_SYSTEM_TABLE2 *Smst() { return &Smst_; }
  EFI_SMM_BASE2_PROTOCOL *SmmBase2() { return &SmmBase2_; }
  /// Installs the SMM base protocol in the boot-services database.
  void InstallSmmBase2();
  bool HasAssert(const std::string &Text) const;

  /// Back to power-on: clock, log, pool, protocols, events (devices stay attached).
  void Reset();

private:
  static HostMachine *Current_;
  [[noreturn]] static void NoMachine();
  EFI_BOOT_SERVICES BootServices_{};
  EFI_RUNTIME_SERVICES RuntimeServices_{};
  EFI_SYSTEM_TABLE SystemTable_{};
  EFI_SMM_SYSTEM_TABLE2 Smst_{};
  EFI_SMM_BASE2_PROTOCOL SmmBase2_{};
};

/// Formats like the firmware print library (see DebugLib.h). Appends to Out.
void FormatPrintV(std::string &Out, const char *Format, va_list Args);
/// The same, appending to Out; where each conversion's output lies goes into
/// Fields (when given and Format lies in constant text; else Fields are
/// marked not Known). Returns how many line ends ('\n') it appended: 0,
/// 1, or more than 1 (any figure above 1).
size_t FormatPrintInto(PrintBuffer &Out, const char *Format, va_list Args, LogFields *Fields);
std::string FormatPrint(const char *Format, ...);

// ---------------------------------------------------------------------------
// A loaded copy of the module. Every one starts as a fresh image: every
// module global at its load-time value. An image unloaded is kept mapped
// (process-wide, by path) with a copy of its writable data as loaded, and
// the next load of the same path writes that copy back instead of mapping
// the file again; under AddressSanitizer and in the fuzz build every image
// is mapped afresh and unmapped again.
class ModuleImage {
public:
  explicit ModuleImage(std::string Path);
  ~ModuleImage();
  ModuleImage(const ModuleImage &) = delete;
  ModuleImage &operator=(const ModuleImage &) = delete;

  /// Runs _ModuleEntryPoint (constructors, entry, destructors on error).
  EFI_STATUS Start(HostMachine &Machine);
  void *Symbol(const char *Name) const;
  const std::string &Path() const { return Path_; }
  std::optional<EFI_STATUS> EntryStatus() const { return EntryStatus_; }

  /// Default module path: QUORVEL_MODULE environment variable, else the
  /// build's module beside the running program.
  static std::string DefaultPath();

  /// Whether this image was a kept one with its load-time data written
  /// back (false: the file was mapped for it).
  bool Reused() const { return Reused_; }
  /// Whether this build keeps unloaded images.
  static bool KeepsImages();

  struct Kept;

private:
  std::string Path_;
  void *Handle_ = nullptr;
  Kept *Kept_ = nullptr;  ///< the kept image this one is, when images are kept
  bool Reused_ = false;
  std::optional<EFI_STATUS> EntryStatus_;
  std::vector<std::pair<const void *, size_t>> ReadOnly_;  ///< registered as constant text
};

} // namespace host
