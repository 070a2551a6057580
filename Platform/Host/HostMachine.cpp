// The host machine: clock, debug sink, pool, protocol databases, events, buses.
#include "HostMachine.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace host {

namespace {
EFI_GUID gSmmBase2Guid = EFI_SMM_BASE2_PROTOCOL_GUID;

// The firmware tables carry plain function pointers with no object argument, so these adapters
// find their machine through Current(), which aborts when there is none. Boot services and the SMM
// table share this pair, and so one pool and one set of counters.
EFI_STATUS EFIAPI HostAllocatePool(EFI_MEMORY_TYPE Type, UINTN Size, VOID **Buffer) {
  return HostMachine::Current()->SmmPool.Allocate(Type, Size, Buffer);
}
EFI_STATUS EFIAPI HostFreePool(VOID *Buffer) { return HostMachine::Current()->SmmPool.Free(Buffer); }
// Arguments are checked here because the database dereferences Handle without a test of its own.
EFI_STATUS EFIAPI HostSmmInstall(EFI_HANDLE *Handle, EFI_GUID *Guid, EFI_INTERFACE_TYPE, VOID *Interface) {
  if (Handle == nullptr || Guid == nullptr) return EFI_INVALID_PARAMETER;
  return HostMachine::Current()->SmmProtocols.Install(Handle, *Guid, Interface);
}
EFI_STATUS EFIAPI HostSmmLocate(EFI_GUID *Guid, VOID *, VOID **Interface) {
  if (Guid == nullptr || Interface == nullptr) return EFI_INVALID_PARAMETER;
  return HostMachine::Current()->SmmProtocols.Locate(*Guid, Interface);
}
EFI_STATUS EFIAPI HostBootInstall(EFI_HANDLE *Handle, EFI_GUID *Guid, EFI_INTERFACE_TYPE, VOID *Interface) {
  if (Handle == nullptr || Guid == nullptr) return EFI_INVALID_PARAMETER;
  return HostMachine::Current()->BootProtocols.Install(Handle, *Guid, Interface);
}
EFI_STATUS EFIAPI HostBootLocate(EFI_GUID *Guid, VOID *, VOID **Interface) {
  if (Guid == nullptr || Interface == nullptr) return EFI_INVALID_PARAMETER;
  return HostMachine::Current()->BootProtocols.Locate(*Guid, Interface);
}
EFI_STATUS EFIAPI HostCreateEventEx(UINT32 Type, EFI_TPL Tpl, EFI_EVENT_NOTIFY Notify, const VOID *Context,
                                    const EFI_GUID *Group, EFI_EVENT *Event) {
  return HostMachine::Current()->Events.Create(Type, Tpl, Notify, Context, Group, Event);
}
// Answers from the machine's flag, so a test can change it between calls to play either side of
// SMM.
EFI_STATUS EFIAPI HostInSmm(const EFI_SMM_BASE2_PROTOCOL *, BOOLEAN *InSmram) {
  if (InSmram == nullptr) return EFI_INVALID_PARAMETER;
  *InSmram = HostMachine::Current()->InSmm ? TRUE : FALSE;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI HostGetSmst(const EFI_SMM_BASE2_PROTOCOL *, EFI_SMM_SYSTEM_TABLE2 **Smst) {
  if (Smst == nullptr) return EFI_INVALID_PARAMETER;
  *Smst = HostMachine::Current()->Smst();
  return EFI_SUCCESS;
}
} // namespace

// The text has 36 characters (32 digits and 4 dashes), which with the terminator fits the 40-byte
// buffer.
std::string GuidToString(const EFI_GUID &G) {
  char Buffer[40];
  std::snprintf(Buffer, sizeof Buffer, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", G.Data1, G.Data2,
                G.Data3, G.Data4[0], G.Data4[1], G.Data4[2], G.Data4[3], G.Data4[4], G.Data4[5], G.Data4[6],
                G.Data4[7]);
  return Buffer;
}

// Comparing bytes is enough because the GUID's fields (4 + 2 + 2 + 8 bytes) leave no padding.
bool GuidEqual(const EFI_GUID &A, const EFI_GUID &B) { return std::memcmp(&A, &B, sizeof A) == 0; }

// --- VirtualClock -----------------------------------------------------------
void VirtualClock::RunUntil(uint64_t Target) {
  for (;;) {
    // The earliest deadline comes first, and equal deadlines run in order of their ids, that is,
    // in the order they were scheduled. The search starts anew each round because a callback may
    // add or cancel timers.
    auto Next = std::min_element(Timers_.begin(), Timers_.end(),
                                 [](const Timer &A, const Timer &B) { return A.When < B.When || (A.When == B.When && A.Id < B.Id); });
    if (Next == Timers_.end() || Next->When > Target) break;
    // A timer scheduled for a time already past must not turn the clock back: with Now_ at 500 and
    // When at 300, it runs at 500.
    Now_ = std::max(Now_, Next->When);
    // The callback is moved out and its entry erased before it runs. It may call At or Cancel,
    // which change Timers_ and would invalidate the iterator, and the timer must not be found due
    // a second time.
    auto Fn = std::move(Next->Fn);
    Timers_.erase(Next);
    Fn();
  }
  Now_ = Target;
  NoteDue();
}

// Recomputes the exact earliest deadline. With no timers it is UINT64_MAX, which keeps AdvanceNs
// on its inline path.
void VirtualClock::NoteDue() {
  Due_ = UINT64_MAX;
  for (const Timer &T : Timers_) Due_ = std::min(Due_, T.When);
}

uint64_t VirtualClock::At(uint64_t AtNs, std::function<void()> Fn) {
  uint64_t Id = NextId_++;
  Timers_.push_back({AtNs, Id, std::move(Fn)});
  // Due_ has to drop along with an earlier deadline, or AdvanceNs would step over the new timer
  // without running it.
  Due_ = std::min(Due_, AtNs);
  return Id;
}

// An id that has already run or is unknown removes nothing.
void VirtualClock::Cancel(uint64_t Id) {
  Timers_.erase(std::remove_if(Timers_.begin(), Timers_.end(), [Id](const Timer &T) { return T.Id == Id; }),
                Timers_.end());
  NoteDue();
}

// Pending callbacks are dropped without being run. NextId_ goes on counting, so an id kept from
// before the reset cannot cancel a new timer.
void VirtualClock::Reset() {
  Now_ = 0;
  Timers_.clear();
  Due_ = UINT64_MAX;
}

// --- DebugLog ---------------------------------------------------------------
void DebugLog::Print(UINTN Level, const char *Format, va_list Args) {
  // Spill_ and the line in progress may still be in use further up the stack, which is why a
  // nested print gets a buffer of its own.
  if (InOnLine_ != 0) {
    // A print from a line handler: the line being handed out is still
    // read, so this one is formatted on its own and written as text.
    PrintBuffer Own;
    FormatPrintInto(Own, Format, Args, nullptr);
    Write(Level, Own.Data(), Own.Size());
    return;
  }
  Begin(Level);
  PrintBuffer &Text = Pending();
  // The line may already hold text from earlier prints; Start marks where this print's text
  // begins.
  const size_t Start = Text.Size();
  LogFields &Fields = this->Fields();
  const size_t LineEnds = FormatPrintInto(Text, Format, Args, Fields.Known ? &Fields : nullptr);
  if (LineEnds == 0) return;  // the line goes on
  if (LineEnds == 1 && Text.Back() == '\n') {
    // The common print: one line, ended by its last character.
    Text.Truncate(Text.Size() - 1);
    // The '\r' of a "\r\n" pair goes too, even when an earlier print supplied it.
    if (!Text.Empty() && Text.Back() == '\r') Text.Truncate(Text.Size() - 1);
    Emit();
    return;
  }
  // Several lines in one print: split as text, their fields unknown.
  Fields.Known = false;
  // A print with a single line end in its middle comes here as well: "ab\ncd" ends one line and
  // leaves "cd" pending. The text moves to Spill_ first, as Write appends to the very buffer it
  // would otherwise be reading from.
  Spill_.Clear();
  Spill_.Append(Text.Data() + Start, Text.Size() - Start);
  Text.Truncate(Start);
  Write(Level, Spill_.Data(), Spill_.Size());
}

// Splits Text at each '\n', handing out finished lines and leaving a last part without a line end
// pending. Begin does nothing while a line is pending, so a line keeps the level of the print that
// began it.
void DebugLog::Write(UINTN Level, const char *Text, size_t Length) {
  const char *At = Text;
  const char *const End = Text + Length;
  while (At < End) {
    const char *Nl = static_cast<const char *>(std::memchr(At, '\n', static_cast<size_t>(End - At)));
    Begin(Level);
    PrintBuffer &Line = Pending();
    const size_t Part = static_cast<size_t>((Nl == nullptr ? End : Nl) - At);
    if (Part != 0) {
      // Only added text spoils the fields. A bare "\n", as Flush writes, ends the line with its
      // known fields intact.
      Fields().Known = false;  // text from outside a print's conversions
      Line.Append(At, Part);
    }
    if (Nl == nullptr) return;
    if (!Line.Empty() && Line.Back() == '\r') Line.Truncate(Line.Size() - 1);
    Emit();
    At = Nl + 1;
  }
}

void DebugLog::EmitCopied() {
  // Read before any handler runs: a print made by a handler begins a new line and overwrites
  // PendingLevel_.
  const UINTN Level = PendingLevel_;
  PrintBuffer &Text = Pending();
  if (InOnLine_ != 0) {
    // A line written from inside a handler: its text is its own, as the
    // handlers it is handed to may print again into the same buffer.
    LogLine Own{Level, std::string(Text.Data(), Text.Size())};
    Text.Clear();
    if (OnLine || Listener != nullptr) {
      // Copied for the same reason as the text: a nested print reuses the Fields_ entry of this
      // buffer.
      const LogFields Fields = this->Fields();
      ++InOnLine_;
      if (OnLine) OnLine(Own);
      if (Listener != nullptr) Listener->OnLine(LineView{Level, Own.Text}, Fields);
      --InOnLine_;
    }
    if (Keep) Lines_.push_back(std::move(Own));
    return;
  }
  // As Emit: the line stays in its buffer, with its fields, while it is
  // handed out. A kept line is a string of its own; OnLine of a streamed
  // log reads one string, whose capacity stays.
  const unsigned Current = Current_;
  // Switching buffers before the handlers run sends their prints to the other one, so View stays
  // valid until the Clear at the end.
  Current_ ^= 1;
  const std::string_view View(Text.Data(), Text.Size());
  LogLine Own{Level, {}};
  LogLine &Line = Keep ? Own : Streamed_;
  Line.Level = Level;
  Line.Text.assign(View);
  if (OnLine || Listener != nullptr) {
    ++InOnLine_;
    if (OnLine) OnLine(Line);
    if (Listener != nullptr) Listener->OnLine(LineView{Level, View}, Fields_[Current]);
    --InOnLine_;
  }
  // The line is stored after its handlers return, so lines they print themselves stand before it
  // in Lines_.
  if (Keep) Lines_.push_back(std::move(Own));
  Text.Clear();
}

// Ends a line left without its '\n', so that it reaches the handlers and Lines_; with nothing
// pending it does nothing.
void DebugLog::Flush() {
  if (HavePending_) Write(PendingLevel_, "\n", 1);
}

// Drops kept and pending text without handing it out. The mask, the switches and the handlers stay
// as set.
void DebugLog::Clear() {
  Lines_.clear();
  Buffers_[0].Clear();
  Buffers_[1].Clear();
  HavePending_ = false;
}

bool DebugLog::Contains(const std::string &Needle) const {
  return std::any_of(Lines_.begin(), Lines_.end(),
                     [&](const LogLine &L) { return L.Text.find(Needle) != std::string::npos; });
}

// Counts kept lines equal to Line as a whole, whereas Contains accepts a part of one; with Keep
// off both find nothing new.
size_t DebugLog::Count(const std::string &Line) const {
  return static_cast<size_t>(
    std::count_if(Lines_.begin(), Lines_.end(), [&](const LogLine &L) { return L.Text == Line; }));
}

// --- Pool -------------------------------------------------------------------
namespace {

#if defined(__SANITIZE_ADDRESS__)
// Two tests are needed because GCC defines __SANITIZE_ADDRESS__ while Clang reports the sanitizer
// through __has_feature.
#define QUORVEL_POOL_KEEPS_LARGE_BLOCKS 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUORVEL_POOL_KEEPS_LARGE_BLOCKS 0
#endif
#endif
#ifndef QUORVEL_POOL_KEEPS_LARGE_BLOCKS
#define QUORVEL_POOL_KEEPS_LARGE_BLOCKS 1
#endif

// SMRAM is reserved once, not handed out fresh at every boot: the memory
// of large freed blocks is kept (process-wide, a few blocks) for the next
// large allocation, so that a boot does not pay for fresh pages from the
// operating system again. Under AddressSanitizer every block goes back to
// the allocator, which then watches it after its free.
constexpr size_t kKeepFrom = size_t(1) << 20;
constexpr size_t kKeepBlocks = 2;

// A freed block that the list now owns. Capacity is its real size, which may exceed what its last
// user asked for.
struct SpareBlock {
  void *Memory;
  size_t Capacity;
};

// The list is shared by every pool in the process, so each use of Spares() is made under this
// lock.
std::mutex &SpareLock() {
  static std::mutex *M = new std::mutex;  // never destroyed: pools may outlive static destructors
  return *M;
}
std::vector<SpareBlock> &Spares() {
  static std::vector<SpareBlock> *S = new std::vector<SpareBlock>;
  return *S;
}

/// Memory for Size bytes: a kept block that fits without wasting half of it
/// (Kept set), or fresh memory (zeroed when Zeroed: the system's fresh pages
/// are zero already, so nothing is written).
void *TakeMemory(size_t Size, size_t &Capacity, bool Zeroed, bool &Kept) {
  Kept = false;
  if (QUORVEL_POOL_KEEPS_LARGE_BLOCKS && Size >= kKeepFrom) {
    std::lock_guard<std::mutex> Guard(SpareLock());
    std::vector<SpareBlock> &List = Spares();
    auto Best = List.end();
    // Picks the smallest kept block that fits and is at most about twice the request. For 3 MiB, a
    // 6 MiB block qualifies (half is 3) but an 8 MiB one does not (half is 4).
    for (auto It = List.begin(); It != List.end(); ++It)
      if (It->Capacity >= Size && It->Capacity / 2 <= Size && (Best == List.end() || It->Capacity < Best->Capacity))
        Best = It;
    if (Best != List.end()) {
      void *P = Best->Memory;
      Capacity = Best->Capacity;
      // Taking the block off the list hands it to the caller alone. Its old contents are still in
      // it, which Kept reports.
      List.erase(Best);
      Kept = true;
      return P;
    }
  }
  // A request of 0 bytes takes 1, since malloc(0) may return null and would look like a failure.
  Capacity = Size == 0 ? 1 : Size;
  return Zeroed ? std::calloc(1, Capacity) : std::malloc(Capacity);
}

void GiveMemory(void *Memory, size_t Capacity) {
  if (QUORVEL_POOL_KEEPS_LARGE_BLOCKS && Capacity >= kKeepFrom) {
    std::lock_guard<std::mutex> Guard(SpareLock());
    std::vector<SpareBlock> &List = Spares();
    // Once the list is full, further large blocks go back to the allocator. Capacity, not the
    // requested size, decides, so a reused block stays eligible.
    if (List.size() < kKeepBlocks) {
      List.push_back({Memory, Capacity});
      return;
    }
  }
  std::free(Memory);
}

} // namespace

Pool::~Pool() { ReleaseAll(); }

EFI_STATUS Pool::Allocate(EFI_MEMORY_TYPE Type, UINTN Size, VOID **Buffer) { return Hand(Type, Size, Buffer, false); }

EFI_STATUS Pool::AllocateZeroed(EFI_MEMORY_TYPE Type, UINTN Size, VOID **Buffer) { return Hand(Type, Size, Buffer, true); }

EFI_STATUS Pool::Hand(EFI_MEMORY_TYPE Type, UINTN Size, VOID **Buffer, bool Zeroed) {
  if (Buffer == nullptr) return EFI_INVALID_PARAMETER;
  // Suspension short-circuits the test, so the count does not move either. The count is raised
  // before the comparison and starts at 1, so the initial FailAt_ of 0 matches nothing. After 5
  // allocations, FailAllocation(2) sets 7 and the second one from then fails.
  if (!Suspended_ && (++Allocations_ == FailAt_ || (FailSize_ != 0 && Size >= FailSize_))) {
    *Buffer = nullptr;
    return EFI_OUT_OF_RESOURCES;
  }
  // Pool memory is not cleared; fill with a pattern so reads of
  // uninitialised pool show up as garbage rather than zeros. A zeroed
  // block is cleared instead (only a kept block needs it).
  size_t Capacity = 0;
  bool Kept = false;
  void *P = TakeMemory(Size, Capacity, Zeroed, Kept);
  if (P == nullptr) {
    *Buffer = nullptr;
    return EFI_OUT_OF_RESOURCES;
  }
  // Fresh zeroed memory came from calloc and needs neither branch. Only the Size bytes asked for
  // are filled, not the spare capacity behind them.
  if (!Zeroed) std::memset(P, 0xAF, Size);
  else if (Kept) std::memset(P, 0, Size);
  // Capacity is recorded so that Free can return the whole block, while the byte counts go by the
  // requested Size.
  Blocks_[P] = Block{Size, Type, Capacity};
  Bytes_ += Size;
  PeakBytes_ = std::max(PeakBytes_, Bytes_);
  *Buffer = P;
  return EFI_SUCCESS;
}

// Only addresses in Blocks_ are released. Null, a foreign pointer or a second free is counted in
// BadFrees_ and refused without reaching the allocator.
EFI_STATUS Pool::Free(VOID *Buffer) {
  auto It = Blocks_.find(Buffer);
  if (It == Blocks_.end()) {
    ++BadFrees_;
    return EFI_INVALID_PARAMETER;
  }
  Bytes_ -= It->second.Size;
  const size_t Capacity = It->second.Capacity;
  Blocks_.erase(It);
  GiveMemory(Buffer, Capacity);
  return EFI_SUCCESS;
}

size_t Pool::OutstandingBytes() const { return Bytes_; }

// Frees what is still outstanding. The allocation count, the peak, the bad frees and the injected
// failures carry on.
void Pool::ReleaseAll() {
  for (auto &B : Blocks_) GiveMemory(B.first, B.second.Capacity);
  Blocks_.clear();
  Bytes_ = 0;
}

std::vector<std::string> Pool::Report() const {
  std::vector<std::string> Out;
  for (auto &B : Blocks_) {
    Out.push_back("pool block of " + std::to_string(B.second.Size) + " bytes (type " +
                  std::to_string(static_cast<int>(B.second.Type)) + ") not freed");
  }
  return Out;
}

// --- ProtocolDatabase ---------------------------------------------------------
EFI_STATUS ProtocolDatabase::Install(EFI_HANDLE *Handle, const EFI_GUID &Guid, VOID *Interface) {
  // Injected failures are looked at first, so a refused installation neither creates a handle nor
  // adds an entry. The earliest one recorded for a GUID decides, and it holds until Clear.
  for (auto It = Failures_.begin(); It != Failures_.end(); ++It) {
    if (GuidEqual(It->first, Guid)) return It->second;
  }
  // A null handle asks for a new one: 0x1000 for the first, then 0x1010. An existing handle may
  // carry several protocols, but each GUID only once.
  if (*Handle == nullptr) {
    *Handle = reinterpret_cast<EFI_HANDLE>(NextHandle_);
    NextHandle_ += 0x10;
  } else {
    for (auto &E : Entries_) {
      if (E.Handle == *Handle && GuidEqual(E.Guid, Guid)) return EFI_INVALID_PARAMETER;
    }
  }
  Entries_.push_back({*Handle, Guid, Interface});
  return EFI_SUCCESS;
}

// With several entries for one GUID, the one installed first is returned. When there is none,
// *Interface is set to null.
EFI_STATUS ProtocolDatabase::Locate(const EFI_GUID &Guid, VOID **Interface) const {
  for (auto &E : Entries_) {
    if (GuidEqual(E.Guid, Guid)) {
      *Interface = E.Interface;
      return EFI_SUCCESS;
    }
  }
  *Interface = nullptr;
  return EFI_NOT_FOUND;
}

// Null also comes back for a protocol installed with a null interface; Locate's status tells the
// two apart.
VOID *ProtocolDatabase::Find(const EFI_GUID &Guid) const {
  VOID *I = nullptr;
  Locate(Guid, &I);
  return I;
}

size_t ProtocolDatabase::Count(const EFI_GUID &Guid) const {
  return static_cast<size_t>(
    std::count_if(Entries_.begin(), Entries_.end(), [&](const Entry &E) { return GuidEqual(E.Guid, Guid); }));
}

// Removes the GUID from every handle that carries it and returns whether there was one.
bool ProtocolDatabase::Remove(const EFI_GUID &Guid) {
  auto Before = Entries_.size();
  Entries_.erase(std::remove_if(Entries_.begin(), Entries_.end(), [&](const Entry &E) { return GuidEqual(E.Guid, Guid); }),
                 Entries_.end());
  return Entries_.size() != Before;
}

void ProtocolDatabase::FailInstall(const EFI_GUID &Guid, EFI_STATUS Status) { Failures_.push_back({Guid, Status}); }

// NextHandle_ is left alone, so handles given out before a clear are not given out again.
void ProtocolDatabase::Clear() {
  Entries_.clear();
  Failures_.clear();
}

// --- Buses ------------------------------------------------------------------
std::atomic<uint64_t> MmioDevice::BoundsChanges_{0};
// Shared by all buses without a table of their own, so it must stay all null: AttachPci allocates
// a private table before its first write.
PciFunction *Buses::NoFunctions_[Buses::kPciFunctions] = {};

Buses &Buses::operator=(Buses &&Other) noexcept {
  if (this == &Other) return *this;
  Io_ = std::move(Other.Io_);
  Mmio_ = std::move(Other.Mmio_);
  std::copy(std::begin(Other.MmioHits_), std::end(Other.MmioHits_), std::begin(MmioHits_));
  OwnPci_ = std::move(Other.OwnPci_);
  // Pci_ is a raw pointer into OwnPci_ and has to be set again on both sides. Left as it was, the
  // source would go on using the table that has moved here.
  Pci_ = OwnPci_ ? OwnPci_.get() : NoFunctions_;
  PciAttached_ = std::move(Other.PciAttached_);
  Trace = Other.Trace;
  Accesses = std::move(Other.Accesses);
  UnclaimedMmioWrites = Other.UnclaimedMmioWrites;
  Other.Io_.clear();
  Other.Mmio_.clear();
  Other.ForgetMmioHits();
  Other.Pci_ = NoFunctions_;
  Other.PciAttached_.clear();
  Other.Accesses.clear();
  return *this;
}

// Both ends are included. Where ranges overlap, the range attached first answers.
void Buses::AttachIo(UINT16 First, UINT16 Last, IoDevice *Device) { Io_.push_back({First, Last, Device}); }
void Buses::AttachMmio(MmioDevice *Device) {
  Mmio_.push_back(Device);
  ForgetMmioHits();
}
void Buses::AttachPci(UINT8 B, UINT8 D, UINT8 F, PciFunction *Fn) {
  if (!OwnPci_) {
    OwnPci_.reset(new PciFunction *[kPciFunctions]());
    Pci_ = OwnPci_.get();
  }
  // Forms the same 16-bit index that accesses take from address bits 12 to 27. Bus 0, device 0x1F,
  // function 5 gives 0xF8 | 5 = 0xFD, and its address 0xFD000 >> 12 is 0xFD too. The device number
  // must be below 32 and the function below 8, or they would run into their neighbour's bits.
  const uint32_t Key = (uint32_t(B) << 8) | (uint32_t(D) << 3) | F;
  Pci_[Key] = Fn;
  PciAttached_.push_back(Key);
}
void Buses::DetachAll() {
  Io_.clear();
  Mmio_.clear();
  // Detaching does not alter the bounds count, so a remembered hit would still match and send a
  // read to a detached device.
  ForgetMmioHits();
  for (uint32_t Key : PciAttached_) Pci_[Key] = nullptr;
  PciAttached_.clear();
  Accesses.clear();
}

void Buses::ForgetMmioHits() {
  for (MmioHit &H : MmioHits_) H = MmioHit{};
}

UINT8 Buses::IoRead8(UINT16 Port) {
  // An unclaimed port reads as all ones.
  UINT8 V = 0xFF;
  for (auto &R : Io_) {
    if (Port >= R.First && Port <= R.Last) {
      V = R.Device->In8(Port);
      break;
    }
  }
  Record('I', false, Port, 1, V);
  return V;
}

void Buses::IoWrite8(UINT16 Port, UINT8 Value) {
  // Writes are recorded before the device sees them, so accesses it causes in turn follow in the
  // trace. Reads are recorded afterwards, when their value is known.
  Record('I', true, Port, 1, Value);
  for (auto &R : Io_) {
    if (Port >= R.First && Port <= R.Last) {
      R.Device->Out8(Port, Value);
      return;
    }
  }
}

UINT32 Buses::MmioReadScanning(UINT64 Address, unsigned Width) {
  UINT32 V = AllOnes(Width);
  // The bounds changes before the scan: a change during the device's read
  // leaves the hit stale.
  const uint64_t Changes = MmioDevice::BoundsChanges();
  bool Alone = true;  // no device before this one has bounds around Address
  for (auto *D : Mmio_) {
    if (!D->MayClaim(Address)) continue;
    if (D->Claims(Address)) {
      // The slot comes from the dword address: 0x1010 and 0x1030 both land in slot 4 and displace
      // each other, while eight dwords in a row do not. A hit is stored only when no earlier
      // device had bounds there, as such a device could begin to claim the address without a
      // bounds change.
      if (Alone) MmioHits_[(Address >> 2) % kMmioHits] = {Address, D, Changes, D->ClaimsAllOfBounds()};
      V = D->Read(Address, Width);
      break;
    }
    Alone = false;
  }
  Record('M', false, Address, Width, V);
  return V;
}

UINT32 Buses::MmioReadRemembered(const MmioHit &Hit, UINT64 Address, unsigned Width) {
  // A device that no longer claims the address sends the read back to a full scan, where a later
  // device may answer.
  if (Hit.Device->Claims(Address)) return Hit.Device->Read(Address, Width);
  return MmioReadScanning(Address, Width);
}

void Buses::MmioWrite(UINT64 Address, unsigned Width, UINT32 Value) {
  Record('M', true, Address, Width, Value);
  for (auto *D : Mmio_) {
    if (D->MayClaim(Address) && D->Claims(Address)) {
      D->Write(Address, Width, Value);
      return;
    }
  }
  // A write that no device takes has no other effect than this count.
  ++UnclaimedMmioWrites;
}

UINT32 Buses::PciReadTraced(UINT64 Address, unsigned Width, char Kind) {
  // Bits 12 to 27 select the function, and the low 12 bits the register within its 4 KiB
  // configuration space.
  PciFunction *Fn = PciAt(static_cast<uint32_t>((Address >> 12) & 0xFFFF));
  const UINT32 V = Fn != nullptr ? Fn->ConfigRead(static_cast<UINT32>(Address & 0xFFF), Width) : AllOnes(Width);
  Record(Kind, false, Address, Width, V);
  return V;
}

void Buses::PciWrite(UINT64 Address, unsigned Width, UINT32 Value, char Kind) {
  Record(Kind, true, Address, Width, Value);
  if (PciFunction *Fn = PciAt(static_cast<uint32_t>((Address >> 12) & 0xFFFF)))
    Fn->ConfigWrite(static_cast<UINT32>(Address & 0xFFF), Width, Value);
}

// --- EventGroups ------------------------------------------------------------
EFI_STATUS EventGroups::Create(UINT32 Type, EFI_TPL Tpl, EFI_EVENT_NOTIFY Notify, const VOID *Context,
                               const EFI_GUID *Group, EFI_EVENT *Out) {
  if (Out == nullptr) return EFI_INVALID_PARAMETER;
  // A signal-type event needs a function to call; other types are accepted without one.
  if ((Type & EVT_NOTIFY_SIGNAL) != 0 && Notify == nullptr) return EFI_INVALID_PARAMETER;
  auto E = std::make_unique<Event>();
  E->Type = Type;
  E->Tpl = Tpl;
  E->Notify = Notify;
  E->Context = Context;
  E->HasGroup = Group != nullptr;
  if (Group) E->Group = *Group;
  *Out = E.get();
  Events_.push_back(std::move(E));
  return EFI_SUCCESS;
}

// Calls run in order of creation, whatever their Tpl, and the result counts the functions called.
// Events created meanwhile wait for the next signal. A notify function must not clear the events,
// as Targets holds plain pointers to them.
size_t EventGroups::Signal(const EFI_GUID &Group) {
  size_t N = 0;
  // Copy: a notify function may create further events.
  std::vector<Event *> Targets;
  for (auto &E : Events_) {
    if (E->HasGroup && GuidEqual(E->Group, Group)) Targets.push_back(E.get());
  }
  for (auto *E : Targets) {
    if (E->Notify) {
      E->Notify(E, const_cast<VOID *>(E->Context));
      ++N;
    }
  }
  return N;
}

// --- HostMachine --------------------------------------------------------------
HostMachine::HostMachine() {
  BootServices_.Hdr.Signature = 0x56524553544f4f42ULL; // "BOOTSERV"
  BootServices_.AllocatePool = HostAllocatePool;
  BootServices_.FreePool = HostFreePool;
  BootServices_.InstallProtocolInterface = HostBootInstall;
  BootServices_.LocateProtocol = HostBootLocate;
  BootServices_.CreateEventEx = HostCreateEventEx;
  SystemTable_.Hdr.Signature = 0x5453595320494249ULL; // "IBI SYST"
  SystemTable_.BootServices = &BootServices_;
  SystemTable_.RuntimeServices = &RuntimeServices_;
  Smst_.Hdr.Signature = 0x54534d53ULL; // "SMST"
  Smst_.SmmAllocatePool = HostAllocatePool;
  Smst_.SmmFreePool = HostFreePool;
  Smst_.SmmInstallProtocolInterface = HostSmmInstall;
  Smst_.SmmLocateProtocol = HostSmmLocate;
  SmmBase2_.InSmm = HostInSmm;
  SmmBase2_.GetSmstLocation = HostGetSmst;
  // The first machine becomes current by itself; a later one needs MakeCurrent while another is
  // current.
  if (Current_ == nullptr) Current_ = this;
}

HostMachine::~HostMachine() {
  // No other machine takes over, so one that is still alive has to be made current again.
  if (Current_ == this) Current_ = nullptr;
}

HostMachine *HostMachine::Current_ = nullptr;

void HostMachine::NoMachine() {
  std::fprintf(stderr, "host platform: a module call was made with no machine current\n");
  std::abort();
}

void HostMachine::MakeCurrent() { Current_ = this; }

// Reset clears the boot database, so this has to be called again after it.
void HostMachine::InstallSmmBase2() {
  EFI_HANDLE Handle = nullptr;
  BootProtocols.Install(&Handle, gSmmBase2Guid, &SmmBase2_);
}

bool HostMachine::HasAssert(const std::string &Text) const {
  return std::any_of(Asserts.begin(), Asserts.end(), [&](const AssertRecord &A) { return A.Text == Text; });
}

// Dropping the timers also drops deadlines scheduled by devices that stay attached. The bus keeps
// its trace and counts, and the module's pool pointers are invalid from here on.
void HostMachine::Reset() {
  Clock.Reset();
  Log.Clear();
  Asserts.clear();
  SmmPool.ReleaseAll();
  SmmProtocols.Clear();
  BootProtocols.Clear();
  Events.Clear();
  InSmm = true;
}

} // namespace host
