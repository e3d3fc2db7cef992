// The emulated board behind the krvDIL functions: identity, registers, DRAM, the open handles
// and the one decoder. The exported Dts functions at the end are the board's calls; in client
// mode (KRVN_BOARD_SERVER) the call helpers carry each to the board server instead (client.h).
// The fault scripts and the call journal wrap its calls (call_log.h).
//
// Board state is guarded by Board::mu. Every Dts function takes it for its bookkeeping; the
// decoder calls that wait (retrieval) run after it is released, on a shared_ptr to the decoder,
// so Stop and Close from another thread are never held up by a waiting retrieval.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "devicelib/krvDIL.h"
#include "devicelib/registers.h"
#include "emulator/call_log.h"
#include "emulator/calls.h"
#include "emulator/client.h"
#include "emulator/control.h"
#include "emulator/decoder.h"
#include "emulator/host.h"
#include "emulator/profile.h"
#include "sync/mutex.h"

namespace krvn::emu {
namespace {

// DtsGetHwType reports this id, and it is also the low half of the first configuration word, under
// the profile's device id. For device id 0x0A31 that word is 0x0A317E2D.
constexpr uint32_t kVendorId = 0x7E2D;
// 64 MiB, so the last valid byte address is 0x03FFFFFF. The Dts memory calls check their ranges
// against this before they reach the Dram methods, which do no range check of their own.
constexpr uint32_t kDramBytes = 64u << 20;
// Board memory is kept in pages of this size, made when first written. It must stay a multiple of
// 4, because a new page is filled with whole 32-bit words.
constexpr uint32_t kPageBytes = 64u << 10;

// Reads a profile file whole; on failure `error` is the system's reason (a directory, for one,
// opens but does not read).
bool ReadProfileFile(const std::string& path, std::string* text, std::string* error) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) {
    *error = std::strerror(errno);
    return false;
  }
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof(buffer), f)) > 0) text->append(buffer, n);
  // fread returns 0 both at the end of the file and on an error, so only ferror tells them apart.
  bool ok = !std::ferror(f);
  // errno is read before fclose, which may change it.
  if (!ok) *error = std::strerror(errno);
  std::fclose(f);
  return ok;
}

// The state of one emulated board, shared by the whole process. Methods whose names end in Locked,
// and NoBoard, expect the caller to hold `mu`; the others take it themselves, so they must not be
// called from a body that already runs under it.
class Board {
 public:
  static Board& Get() {
    static Board* board = new Board();  // never destroyed: calls may come during exit
    return *board;
  }

  krvn::Mutex mu;

  // --- profile and reset (mu held) ---
  void EnsureProfileLocked() KRVN_REQUIRES(mu) {
    // A profile given through LoadControlProfile wins over the environment until Reset clears this
    // flag.
    if (control_profile_) return;
    // The variable is looked at on each library call, through EnsureProfile. A changed path
    // therefore takes effect at the next call even with handles open, and ApplyLocked then clears
    // registers and memory.
    const char* env = std::getenv("KRVN_BOARD");
    std::string path = env ? env : "";
    // The same path is not read again, so an edited file is noticed only after Reset. `loaded_` is
    // needed beside the path because an unset variable gives an empty path, which equals the
    // initial `loaded_path_`.
    if (loaded_ && path == loaded_path_) return;
    // Recorded before the file is read, so a profile that fails is reported once and not tried
    // again at each call; `profile_ok_` stays false meanwhile.
    loaded_ = true;
    loaded_path_ = path;
    BoardProfile p;
    profile_ok_ = true;
    if (!path.empty()) {
      std::string text, error;
      if (!ReadProfileFile(path, &text, &error) || !ParseProfile(text, &p, &error)) {
        profile_ok_ = false;
        std::fprintf(stderr, "krvDIL: board profile %s: %s\n", path.c_str(), error.c_str());
      }
    }
    // This runs after a failure too, so nothing of the previous profile's registers, memory or
    // scripts lingers. Open refuses such a board through `profile_ok_`.
    ApplyLocked(p);
  }

  // Switches to `p` and puts registers, link and memory back to their initial state. Handles, the
  // decoder, `packing_` and queued pictures are left alone; clearing those is Reset's work.
  void ApplyLocked(const BoardProfile& p) KRVN_REQUIRES(mu) {
    profile = p;
    FaultScripts::Get().Load(p.fail_scripts);
    fpga_.clear();
    dev_.clear();
    link_up_ = false;
    dram_.clear();
    dram_background_ = 0;
  }

  bool LoadControlProfile(const std::string& text, std::string* error) {
    krvn::LockGuard lk(mu);
    BoardProfile p;
    bool ok = ParseProfile(text, &p, error);
    // Set even when the text does not parse: the environment's profile must not step in for it.
    // Opens then fail with DTS_STS_NO_DEVICE until a good text is loaded or the board is reset.
    control_profile_ = true;
    profile_ok_ = ok;
    ApplyLocked(ok ? p : BoardProfile{});
    return ok;
  }

  // Returns the board to its state at process start, except for `tag_counter_`, which runs on. The
  // journal and the pictures waiting for a decoder go as well.
  void Reset() {
    std::shared_ptr<Decoder> decoder;
    {
      krvn::LockGuard lk(mu);
      decoder.swap(decoder_);
      retired_.clear();
      // The host lock is held only while a decode or register handle is open, which is what
      // `exclusive_` records, so it is released only then.
      if (exclusive_) BoardHost::Unlock();
      exclusive_ = false;
      handles_.clear();
      CallJournal::Get().Reset();
      pending_.clear();
      // Numbering starts again, so a handle kept from before the reset may equal a new one.
      // Callers must forget their old handles.
      next_handle_ = 1;
      control_profile_ = false;
      // With this and `control_profile_` cleared, the EnsureProfileLocked below reads the
      // environment's profile afresh, even if its path is unchanged.
      loaded_ = false;
      packing_ = 0;
      EnsureProfileLocked();
    }
    // Stopped after `mu` is released, so that other board calls are not held up while the decoder
    // stops.
    if (decoder) decoder->Stop();
  }

  // --- scripts ---
  // The profile's fault scripts come with it; the board's lock keeps the profile current.
  void EnsureProfile() {
    krvn::LockGuard lk(mu);
    EnsureProfileLocked();
  }

  // --- handles (mu held) ---
  // Returns the mode of an open handle, or -1.
  int ModeLocked(DtsDeviceHandle h) const KRVN_REQUIRES(mu) {
    auto it = handles_.find(h);
    return it == handles_.end() ? -1 : static_cast<int>(it->second);
  }

  int32_t Open(DtsDeviceHandle* handle, uint32_t mode) {
    krvn::LockGuard lk(mu);
    if (handles_.empty()) EnsureProfileLocked();
    if (!profile_ok_) return DTS_STS_NO_DEVICE;
    if (mode > DTS_MODE_STATISTICS) return DTS_STS_INVALID_ARG;
    std::string error;
    // Every check that can fail comes before TryLock. Once the lock is taken the open always
    // succeeds, so no error return can leave the board locked.
    if (ResolveDecodeThreads(profile, &error) == 0) return NoBoard(error);
    if (!BoardHost::Prepare(&error)) return NoBoard(error);
    // A statistics handle neither takes nor looks at the lock, so it opens beside any other
    // client.
    if (mode != DTS_MODE_STATISTICS) {
      // Answers for a handle that this process already holds; TryLock is asked only when there is
      // none.
      if (exclusive_) return DTS_STS_IN_USE;
      switch (BoardHost::TryLock(&error)) {
        case BoardHost::Lock::kTaken:
          break;
        case BoardHost::Lock::kInUse:
          return DTS_STS_IN_USE;
        case BoardHost::Lock::kFailed:
          return NoBoard(error);
      }
      exclusive_ = true;
    }
    // A successful open forgets the last reported problem, so the same reason is printed again if
    // it comes back later.
    reported_.clear();
    DtsDeviceHandle h = next_handle_++;
    // After handle 0xFFFFFFFF the numbering goes on with 1, because DtsDeviceOpen writes 0 to mean
    // that no handle was given.
    if (next_handle_ == 0) next_handle_ = 1;
    handles_[h] = mode;
    *handle = h;
    return 0;
  }

  // An open that fails for the board directory says why on standard error, once for the same
  // reason: the caller sees only the status.
  int32_t NoBoard(const std::string& error) KRVN_REQUIRES(mu) {
    if (error != reported_) std::fprintf(stderr, "krvDIL: %s\n", error.c_str());
    reported_ = error;
    return DTS_STS_NO_DEVICE;
  }

  int32_t Close(DtsDeviceHandle h) {
    std::shared_ptr<Decoder> decoder;
    {
      krvn::LockGuard lk(mu);
      int mode = ModeLocked(h);
      if (mode < 0) return DTS_STS_INVALID_ARG;
      handles_.erase(h);
      // At most one decode or register handle is open at a time, so the lock being released here
      // is this handle's own.
      if (mode != DTS_MODE_STATISTICS) {
        BoardHost::Unlock();
        exclusive_ = false;
      }
      // Only a decode handle can have opened a decoder, so closing it ends the open decoder and
      // drops the retired ones. Closing a register or statistics handle touches neither.
      if (mode == DTS_MODE_DECODE) {
        decoder.swap(decoder_);
        retired_.clear();
      }
    }
    // A retrieval still waiting in another thread holds its own shared_ptr, so the decoder object
    // outlives this call.
    if (decoder) decoder->Stop();
    return 0;
  }

  // --- decoder ---
  std::shared_ptr<Decoder> DecoderFor(DtsDeviceHandle h, int32_t* status) {
    krvn::LockGuard lk(mu);
    if (ModeLocked(h) != DTS_MODE_DECODE) {
      *status = DTS_STS_INVALID_ARG;
      return nullptr;
    }
    *status = decoder_ ? 0 : DTS_STS_NOT_OPEN;
    return decoder_;
  }

  // Opening while a decoder is already open replaces it. The old one is retired as CloseDecoder
  // would do, after the new one is in place.
  int32_t OpenDecoder(DtsDeviceHandle h) {
    std::shared_ptr<Decoder> old;
    {
      krvn::LockGuard lk(mu);
      if (ModeLocked(h) != DTS_MODE_DECODE) return DTS_STS_INVALID_ARG;
      old.swap(decoder_);
      // The open checked the environment's count; one set wrong since falls back to one thread.
      const uint32_t threads = std::max(ResolveDecodeThreads(profile, nullptr), 1u);
      decoder_ = std::make_shared<Decoder>(
          BoardHost::Stats(), profile.input_buffer, profile.idle_frame_ok, &tag_counter_, threads,
          profile.repeat_cadence == BoardProfile::RepeatCadence::kDisplay);
      // The packing outlives a decoder, so a DtsSet422Mode made before DtsOpenDecoder still
      // applies to the decoder opened here.
      decoder_->Set422Mode(packing_);
    }
    if (old) Retire(std::move(old));
    return 0;
  }

  int32_t CloseDecoder(DtsDeviceHandle h) {
    std::shared_ptr<Decoder> decoder;
    {
      krvn::LockGuard lk(mu);
      if (ModeLocked(h) != DTS_MODE_DECODE) return DTS_STS_INVALID_ARG;
      decoder.swap(decoder_);
    }
    // A second close finds nothing to swap out and reports DTS_STS_NOT_OPEN.
    if (!decoder) return DTS_STS_NOT_OPEN;
    // Called without `mu`, which Retire takes itself when it has to keep the decoder.
    Retire(std::move(decoder));
    return 0;
  }

  // Stops a decoder that is closed or replaced. Buffers it has lent stay valid until the host
  // gives them back, as the driver's do: the host may still be copying out of them.
  void Retire(std::shared_ptr<Decoder> decoder) {
    decoder->Stop();
    // With nothing lent there is no reason to keep the decoder: it goes when the last shared_ptr
    // to it does.
    if (decoder->LentCount() == 0) return;
    krvn::LockGuard lk(mu);
    retired_.push_back(std::move(decoder));
  }

  // DtsReleaseOutputBuffs: the open decoder's buffers, else those of a retired one.
  int32_t ReleaseBuffers(DtsDeviceHandle h) {
    std::shared_ptr<Decoder> decoder;
    std::vector<std::shared_ptr<Decoder>> retired;
    {
      krvn::LockGuard lk(mu);
      if (ModeLocked(h) != DTS_MODE_DECODE) return DTS_STS_INVALID_ARG;
      decoder = decoder_;
      // The list is copied so that LentCount and Release run on the decoders without `mu`. The
      // copies also keep them alive if the device is closed meanwhile.
      retired = retired_;
    }
    // The open decoder comes first. Buffers of a retired decoder are released only by a call that
    // finds nothing lent by the open one.
    if (decoder && decoder->LentCount() > 0) return decoder->Release();
    for (auto& old : retired) {
      // One call releases from one retired decoder, the earliest retired that still has buffers
      // out, since Retire appends to the list.
      if (old->LentCount() == 0) continue;
      old->Release();
      break;
    }
    krvn::LockGuard lk(mu);
    // `mu` was free in between, so the member list is searched again instead of being replaced by
    // the copy, which would lose decoders retired meanwhile.
    std::erase_if(retired_, [](const std::shared_ptr<Decoder>& d) { return d->LentCount() == 0; });
    // With nothing lent the call still succeeds if a decoder is open or one was retired when it
    // began. Only a handle with neither gets DTS_STS_NOT_OPEN.
    return decoder || !retired.empty() ? 0 : DTS_STS_NOT_OPEN;
  }

  int32_t Set422(DtsDeviceHandle h, uint8_t mode) {
    std::shared_ptr<Decoder> decoder;
    {
      krvn::LockGuard lk(mu);
      if (ModeLocked(h) != DTS_MODE_DECODE) return DTS_STS_INVALID_ARG;
      // The range is checked before the board's ability: mode 3 is an invalid argument on every
      // board, while modes 1 and 2 are unsupported on a board without 4:2:2. Mode 0 is accepted by
      // both kinds.
      if (mode > 2) return DTS_STS_INVALID_ARG;
      if (mode != 0 && !profile.supports_422) return DTS_STS_NOT_SUPPORTED;
      // Kept even with no decoder open, for OpenDecoder to hand on.
      packing_ = mode;
      decoder = decoder_;
    }
    if (decoder) decoder->Set422Mode(mode);
    return 0;
  }

  int32_t StartDecoder(DtsDeviceHandle h) {
    int32_t status;
    auto decoder = DecoderFor(h, &status);
    if (!decoder) return status;
    status = decoder->Start();
    std::vector<ScriptedPicture> pending;
    {
      krvn::LockGuard lk(mu);
      // The swap empties the queue, so a second start does not deliver the same pictures again.
      pending.swap(pending_);
    }
    // Handed over only after Start, matching QueuePicture, which holds pictures back until the
    // decoder has started.
    for (const auto& p : pending) decoder->AddScripted(p);
    return status;
  }

  // Scripted pictures waiting for a decoder to start, and what the open decoder holds.
  uint32_t PicturesPending() {
    std::shared_ptr<Decoder> decoder;
    size_t pending;
    {
      krvn::LockGuard lk(mu);
      pending = pending_.size();
      decoder = decoder_;
    }
    return static_cast<uint32_t>(pending + (decoder ? decoder->PicturesPending() : 0));
  }

  void QueuePicture(const ScriptedPicture& p) {
    std::shared_ptr<Decoder> decoder;
    {
      krvn::LockGuard lk(mu);
      // An open decoder that has not started counts as none: the picture waits in `pending_` until
      // StartDecoder passes it on.
      if (!decoder_ || !decoder_->started()) {
        pending_.push_back(p);
        return;
      }
      decoder = decoder_;
    }
    decoder->AddScripted(p);
  }

  // --- registers and memory (mu held) ---
  bool RegisterAccessLocked(DtsDeviceHandle h) const KRVN_REQUIRES(mu) {
    int mode = ModeLocked(h);
    return mode == DTS_MODE_DECODE || mode == DTS_MODE_REGISTERS;
  }

  // Registers with a case come from the profile, whatever was written. Any other address gives
  // back its last written value, or 0 if it was never written.
  uint32_t FpgaReadLocked(uint32_t a) KRVN_REQUIRES(mu) {
    switch (a) {
      case board::kFpgaVersion:
        return profile.fpga_version;
      case board::kFpgaSerialLow:
        // The 64-bit serial number is split over two registers: 0x1122334455667788 reads as
        // 0x55667788 here and 0x11223344 in the high word.
        return static_cast<uint32_t>(profile.serial);
      case board::kFpgaSerialHigh:
        return static_cast<uint32_t>(profile.serial >> 32);
      case board::kFpgaNvmStatus:
        return profile.nvm_status;
      case board::kFpgaNvmFlags:
        return profile.nvm_flags;
      case board::kFpgaLinkStatus:
        // Both are needed: the profile must allow the link to become ready, and the host must have
        // brought it up through FpgaWriteLocked.
        return (profile.link_ready && link_up_) ? board::kLinkStatusReady : 0u;
      default: {
        auto it = fpga_.find(a);
        return it == fpga_.end() ? 0 : it->second;
      }
    }
  }

  // Writes to the read-only registers are dropped without an error, so DtsFPGARegisterWr still
  // returns success for them.
  void FpgaWriteLocked(uint32_t a, uint32_t v) KRVN_REQUIRES(mu) {
    switch (a) {
      case board::kFpgaVersion:
      case board::kFpgaSerialLow:
      case board::kFpgaSerialHigh:
      case board::kFpgaNvmStatus:
      case board::kFpgaNvmFlags:
      case board::kFpgaLinkStatus:
        return;  // read-only
      case board::kFpgaLinkEnable:
        // The output link comes up when it is enabled after being configured.
        if (v == 1) {
          // The two settings are compared at the moment 1 is written, so the host must write 3 to
          // the link configuration and 0x42000 to the link mode first. Writing them afterwards
          // does not raise the link until 1 is written again, and enabling with other values takes
          // down a link that was up.
          link_up_ = fpga_[board::kFpgaLinkConfig] == board::kLinkConfigDefault &&
                     fpga_[board::kFpgaLinkMode] == board::kLinkModeDefault;
        }
        if (v == 0) link_up_ = false;
        break;
    }
    // Link enable values are stored too and read back as written; a value other than 0 or 1 leaves
    // the link state as it was.
    fpga_[a] = v;
  }

  uint32_t DevReadLocked(uint32_t a) KRVN_REQUIRES(mu) {
    if (a == board::kDevIdentity) return profile.reg108;
    auto it = dev_.find(a);
    return it == dev_.end() ? 0 : it->second;
  }
  void DevWriteLocked(uint32_t a, uint32_t v) KRVN_REQUIRES(mu) {
    // A write to the identity register is ignored; it always reads as the profile's value.
    if (a != board::kDevIdentity) dev_[a] = v;
  }

  // Returns the start of the page that holds `address`, so callers add the offset within the page
  // themselves. Without `create`, a page never written gives null and the caller must supply the
  // background. The pointer holds until the pages are cleared.
  uint8_t* DramPageLocked(uint32_t address, bool create) KRVN_REQUIRES(mu) {
    uint32_t page = address / kPageBytes;
    auto it = dram_.find(page);
    if (it == dram_.end()) {
      if (!create) return nullptr;
      std::vector<uint8_t> bytes(kPageBytes);
      // A new page starts out as the background, so a write to part of it leaves the rest reading
      // as it did before the page existed.
      for (uint32_t i = 0; i < kPageBytes; i += 4) std::memcpy(&bytes[i], &dram_background_, 4);
      it = dram_.emplace(page, std::move(bytes)).first;
    }
    return it->second.data();
  }

  void DramWriteLocked(uint32_t address, const uint8_t* data, uint32_t size) KRVN_REQUIRES(mu) {
    while (size > 0) {
      uint32_t in_page = address % kPageBytes;
      // Cuts the write at the page end. For 8 bytes at 0xFFFC the first round copies 4 bytes to
      // offset 65532 of page 0, and the second copies 4 to offset 0 of page 1.
      uint32_t n = std::min(size, kPageBytes - in_page);
      std::memcpy(DramPageLocked(address, true) + in_page, data, n);
      address += n, data += n, size -= n;
    }
  }

  void DramReadLocked(uint32_t address, uint8_t* data, uint32_t size) KRVN_REQUIRES(mu) {
    // The loop moves `address`, `data` and `size` along, so the original range is kept for the
    // fault test after it.
    uint32_t start = address, total = size;
    uint8_t* out = data;
    while (size > 0) {
      uint32_t in_page = address % kPageBytes;
      uint32_t n = std::min(size, kPageBytes - in_page);
      // Reading does not create pages: an absent page is answered from the background word.
      if (const uint8_t* page = DramPageLocked(address, false)) {
        std::memcpy(data, page + in_page, n);
      } else {
        // The byte is picked by its address within the word, lowest byte first. With a background
        // of 0x11223344, address 0 gives 0x44 and address 1 gives 0x33.
        for (uint32_t i = 0; i < n; ++i)
          data[i] = uint8_t(dram_background_ >> (8 * ((address + i) % 4)));
      }
      address += n, data += n, size -= n;
    }
    int64_t fault = profile.dram_fault;
    // The profile can name one faulty byte address. The fault is applied to the data read, not to
    // the stored bytes, so each read that covers it returns that byte inverted, 0x5A as 0xA5. With
    // the fault at 0x254, a read of 8 bytes at 0x250 changes out[4]. A negative address matches no
    // read.
    if (fault >= start && fault < int64_t{start} + total) out[fault - start] ^= 0xFF;
  }

  void DramFillLocked(uint32_t address, uint32_t words, uint32_t pattern) KRVN_REQUIRES(mu) {
    // A count of 0 means up to the end of memory. DtsInitDRAM has already checked that the range
    // fits in 64 MiB, so the 32-bit sum cannot overflow.
    uint32_t end = words == 0 ? kDramBytes : address + words * 4;
    // Filling all of memory needs no pages: they are dropped and the pattern becomes the
    // background that every address then reads.
    if (address == 0 && end == kDramBytes) {
      dram_.clear();
      dram_background_ = pattern;
      return;
    }
    uint8_t p[4];
    std::memcpy(p, &pattern, 4);
    for (uint32_t a = address; a < end; a += 4) DramWriteLocked(a, p, 4);
  }

  // The FPGA registers are kept, so after a reset the link settings still stand and writing 1 to
  // the enable register brings the link back up. The profile, the handles and the decoder are not
  // touched either.
  void SoftResetLocked() KRVN_REQUIRES(mu) {
    dram_.clear();
    dram_background_ = 0xA5A5A5A5;  // memory content is lost over a reset
    dev_.clear();
    link_up_ = false;
  }

  BoardProfile profile KRVN_GUARDED_BY(mu);
  uint8_t packing_ KRVN_GUARDED_BY(mu) = 0;

 private:
  Board() {
    krvn::LockGuard lk(mu);
    EnsureProfileLocked();
  }

  bool control_profile_ KRVN_GUARDED_BY(mu) = false;
  bool loaded_ KRVN_GUARDED_BY(mu) = false;
  bool profile_ok_ KRVN_GUARDED_BY(mu) = true;
  std::string loaded_path_ KRVN_GUARDED_BY(mu);
  // The last board directory problem written to standard error.
  std::string reported_ KRVN_GUARDED_BY(mu);
  std::map<DtsDeviceHandle, uint32_t> handles_ KRVN_GUARDED_BY(mu);
  DtsDeviceHandle next_handle_ KRVN_GUARDED_BY(mu) = 1;
  // True while a decode or register handle is open in this process, and so while it holds the host
  // lock. Open, Close and Reset must change the two together.
  bool exclusive_ KRVN_GUARDED_BY(mu) = false;
  std::shared_ptr<Decoder> decoder_ KRVN_GUARDED_BY(mu);
  // Closed, with buffers still lent.
  std::vector<std::shared_ptr<Decoder>> retired_ KRVN_GUARDED_BY(mu);
  // Scripted pictures queued while no started decoder was there to take them.
  std::vector<ScriptedPicture> pending_ KRVN_GUARDED_BY(mu);
  // Board-wide picture tags: each decoder reads and advances it under its own lock, one
  // decoder at a time (Decoder::tag_counter_).
  uint32_t tag_counter_ = 0;
  std::map<uint32_t, uint32_t> fpga_ KRVN_GUARDED_BY(mu);
  std::map<uint32_t, uint32_t> dev_ KRVN_GUARDED_BY(mu);
  bool link_up_ KRVN_GUARDED_BY(mu) = false;
  // Page number to its 64 KiB of bytes; a page that is missing here reads as `dram_background_`.
  std::unordered_map<uint32_t, std::vector<uint8_t>> dram_ KRVN_GUARDED_BY(mu);
  uint32_t dram_background_ KRVN_GUARDED_BY(mu) = 0;
};

// Runs a call's body with the board lock that its caller holds. The body is a lambda that says
// KRVN_REQUIRES(b.mu); the analysis cannot carry the lambda's parameter through the template,
// so this one forwarding call is not analysed (its own KRVN_REQUIRES is checked at the caller).
template <class Body>
int32_t WithBoardLocked(Board& b, Body& body) KRVN_REQUIRES(b.mu) KRVN_NO_THREAD_SAFETY_ANALYSIS {
  return body(b);
}

// Runs one library call of F: in client mode the board server's board makes it (BoardClient),
// else this process's board: a scripted status wins over the call's own behaviour (a scripted 0
// means one normal call), and the call is journalled with its result.
template <auto F, class Body>
int32_t Call(const calls::ParamsOf<F>& args, Body body) {
  using Row = calls::RowOf<F>;
  // Comes before anything touches the local board, so in client mode no local profile is loaded,
  // no script is used up and no journal line is written here.
  if (BoardClient* client = BoardClient::ForProcess()) return client->Forward<F>(args);
  Board& board = Board::Get();
  int32_t status = 0;
  int32_t scripted = 0;
  // The fault scripts are loaded with the profile, so the profile must be current before a status
  // is taken from them.
  board.EnsureProfile();
  bool has_script = FaultScripts::Get().Take(Row::name, &scripted);
  // A scripted failure replaces the body entirely: the board's state and the caller's output
  // arguments stay as they were. A scripted DTS_STS_BUSY for DtsProcInput, for one, leaves the
  // sample undelivered.
  if (has_script && scripted != 0) {
    status = scripted;
  } else {
    status = body();
  }
  // Recorded after the body, since the line includes the status, so calls made at the same time
  // from several threads appear in the order they finished.
  CallJournal::Get().Record(std::string(Row::name) + "(" + calls::JournalArgs<Row>(args) +
                            ") = " + std::to_string(status));
  return status;
}

// Register and memory calls share their checks.
template <auto F, class Body>
int32_t RegisterCall(const calls::ParamsOf<F>& args, Body body) {
  return Call<F>(args, [&]() -> int32_t {
    const DtsDeviceHandle h = std::get<0>(args);
    Board& b = Board::Get();
    krvn::LockGuard lk(b.mu);
    // Tested apart from the access check, so that an unknown handle gives DTS_STS_INVALID_ARG and
    // a statistics handle gives DTS_STS_NOT_SUPPORTED.
    if (b.ModeLocked(h) < 0) return DTS_STS_INVALID_ARG;
    if (!b.RegisterAccessLocked(h)) return DTS_STS_NOT_SUPPORTED;
    return WithBoardLocked(b, body);
  });
}

// Registers are whole 32-bit words below 64 KiB: 0x1C08 passes, 0x1C0A and 0x10000 do not.
bool RegisterAddressOk(uint32_t a) { return (a & 3) == 0 && a < 0x10000; }

// For calls that any open handle may make, statistics handles included. The body runs with the
// board lock held.
template <auto F, class Body>
int32_t QueryCall(const calls::ParamsOf<F>& args, Body body) {
  return Call<F>(args, [&]() -> int32_t {
    Board& b = Board::Get();
    krvn::LockGuard lk(b.mu);
    if (b.ModeLocked(std::get<0>(args)) < 0) return DTS_STS_INVALID_ARG;
    return WithBoardLocked(b, body);
  });
}

// For calls on the open decoder. The body runs without the board lock, on a shared_ptr that keeps
// the decoder alive until it returns.
template <auto F, class Body>
int32_t DecoderCall(const calls::ParamsOf<F>& args, Body body) {
  return Call<F>(args, [&]() -> int32_t {
    int32_t status;
    auto decoder = Board::Get().DecoderFor(std::get<0>(args), &status);
    if (!decoder) return status;
    return body(*decoder);
  });
}

// A picture retrieval: a scripted format change is the decoder's to make (the next picture
// comes with the change flags), any other scripted status is the call's.
template <auto F>
int32_t Retrieval(DtsDeviceHandle h, uint32_t timeout, ProcOutRecord* record, bool copy) {
  using Row = calls::RowOf<F>;
  const calls::ParamsOf<F> args{h, timeout, record};
  if (BoardClient* client = BoardClient::ForProcess()) return client->Forward<F>(args);
  Board& board = Board::Get();
  int32_t scripted = 0;
  board.EnsureProfile();
  bool has_script = FaultScripts::Get().Take(Row::name, &scripted);
  int32_t status;
  // Unlike in Call, a scripted DTS_STS_FMT_CHANGE does not end the call here: it goes on to the
  // decoder as a flag. The script entry is used up even if the record is null or no decoder is
  // open.
  if (has_script && scripted != 0 && scripted != DTS_STS_FMT_CHANGE) {
    status = scripted;
  } else if (!record) {
    status = DTS_STS_INVALID_ARG;
  } else {
    auto decoder = board.DecoderFor(h, &status);
    if (decoder)
      status =
          decoder->Retrieve(timeout, copy, has_script && scripted == DTS_STS_FMT_CHANGE, record);
  }
  CallJournal::Get().Record(std::string(Row::name) + "(" + calls::JournalArgs<Row>(args) +
                            ") = " + std::to_string(status));
  return status;
}

}  // namespace

// --- control interface ---
bool LoadProfile(const std::string& text, std::string* error) {
  return Board::Get().LoadControlProfile(text, error);
}
void ResetBoard() { Board::Get().Reset(); }
void QueueStatuses(const std::string& function, const std::vector<int32_t>& statuses) {
  // The profile is loaded first, so that its own scripts are in place before these are queued and
  // are not loaded on top of them by the next call.
  Board::Get().EnsureProfile();
  FaultScripts::Get().Queue(function, statuses);
}
void QueuePicture(const ScriptedPicture& picture) { Board::Get().QueuePicture(picture); }
std::vector<std::string> Journal() { return CallJournal::Get().Lines(); }
void ClearJournal() { CallJournal::Get().Reset(); }
// Reads the register as DtsFPGARegisterRead would, but needs no handle, applies no address check
// or script, and leaves no journal line. DeviceRegister does the same for the device registers.
uint32_t FpgaRegister(uint32_t address) {
  Board& b = Board::Get();
  krvn::LockGuard lk(b.mu);
  return b.FpgaReadLocked(address);
}
uint32_t DeviceRegister(uint32_t address) {
  Board& b = Board::Get();
  krvn::LockGuard lk(b.mu);
  return b.DevReadLocked(address);
}
uint32_t DramWord(uint32_t address) {
  Board& b = Board::Get();
  krvn::LockGuard lk(b.mu);
  uint32_t v = 0;
  // The address is rounded down to its word, so 0x257 reads the word at 0x254. Addresses from
  // 0x03FFFFFD up give 0. The profile's memory fault shows here too, as the read goes through
  // DramReadLocked.
  if (address < kDramBytes - 3) b.DramReadLocked(address & ~3u, reinterpret_cast<uint8_t*>(&v), 4);
  return v;
}
// The counters are loaded one after another, so while the board is working they need not all
// belong to the same moment.
Counters ReadCounters() {
  SharedStats* s = BoardHost::Stats();
  Counters c{};
  c.frames_captured = s->frames_captured.load();
  c.frames_dropped = s->frames_dropped.load();
  c.input_count = s->input_count.load();
  c.input_busy_count = s->input_busy_count.load();
  c.pause_count = s->pause_count.load();
  c.interrupts = s->interrupts.load();
  c.pib_flushes = s->pib_flushes.load();
  c.ready_list = s->ready_list.load();
  c.free_list = s->free_list.load();
  c.input_bytes = s->input_bytes.load();
  c.retrievals_waiting = s->retrievals_waiting.load();
  c.pictures_pending = Board::Get().PicturesPending();
  c.pictures_in_place = EngineStatistics().in_place.load();
  c.pictures_converted = EngineStatistics().converted.load();
  return c;
}

}  // namespace krvn::emu

using krvn::emu::Board;
using krvn::emu::Call;
using krvn::emu::Decoder;
using krvn::emu::DecoderCall;
using krvn::emu::QueryCall;
using krvn::emu::RegisterAddressOk;
using krvn::emu::RegisterCall;
using krvn::emu::Retrieval;

// The device library's functions: each is the board's call, carried to the board server in client
// mode by the call helpers above (emulator/calls.h has each function's row).

extern "C" {

DtsStatus DtsDeviceOpen(DtsDeviceHandle* handle, uint32_t mode) {
  return Call<DtsDeviceOpen>({handle, mode}, [&]() -> int32_t {
    // Tested inside the body because the next step writes through the pointer. That step clears
    // the handle, so an open that the board refuses leaves 0 in it.
    if (!handle) return DTS_STS_INVALID_ARG;
    *handle = 0;
    return Board::Get().Open(handle, mode);
  });
}

DtsStatus DtsDeviceClose(DtsDeviceHandle handle) {
  return Call<DtsDeviceClose>({handle}, [&] { return Board::Get().Close(handle); });
}

DtsStatus DtsGetHwType(DtsDeviceHandle h, uint32_t* device_id, uint32_t* vendor_id,
                       uint32_t* hw_revision) {
  return QueryCall<DtsGetHwType>({h, device_id, vendor_id, hw_revision},
                                 [&](Board& b) KRVN_REQUIRES(b.mu) -> int32_t {
                                   if (!device_id || !vendor_id || !hw_revision)
                                     return DTS_STS_INVALID_ARG;
                                   *device_id = b.profile.device_id;
                                   *vendor_id = krvn::emu::kVendorId;
                                   *hw_revision = b.profile.pci_revision;
                                   return 0;
                                 });
}

DtsStatus DtsGetVersion(DtsDeviceHandle h, uint32_t* driver_version, uint32_t* library_version) {
  return QueryCall<DtsGetVersion>({h, driver_version, library_version},
                                  [&](Board& b) KRVN_REQUIRES(b.mu) -> int32_t {
                                    if (!driver_version || !library_version)
                                      return DTS_STS_INVALID_ARG;
                                    *driver_version = b.profile.driver_version;
                                    *library_version = b.profile.library_version;
                                    return 0;
                                  });
}

DtsStatus DtsGetFWVersion(DtsDeviceHandle h, uint32_t* stream_fw, uint32_t* decoder_fw,
                          uint32_t* hw_version, uint32_t* reserved, uint32_t flags) {
  return QueryCall<DtsGetFWVersion>({h, stream_fw, decoder_fw, hw_version, reserved, flags},
                                    [&](Board& b) KRVN_REQUIRES(b.mu) -> int32_t {
                                      // Only the first pointer is required; the other results are
                                      // optional and skipped when null.
                                      if (!stream_fw) return DTS_STS_INVALID_ARG;
                                      // Returned before any output is written, so the caller's
                                      // variables keep their values.
                                      if (b.profile.firmware_fails) return DTS_STS_DEVICE_FAILURE;
                                      *stream_fw = b.profile.firmware_version;
                                      if (decoder_fw) *decoder_fw = b.profile.firmware_version;
                                      if (hw_version) *hw_version = b.profile.fpga_version;
                                      if (reserved) *reserved = 0;
                                      return 0;
                                    });
}

DtsStatus DtsReadPciConfigSpace(DtsDeviceHandle h, uint32_t offset, uint32_t* value,
                                uint32_t size) {
  return QueryCall<DtsReadPciConfigSpace>(
      {h, offset, value, size}, [&](Board& b) KRVN_REQUIRES(b.mu) -> int32_t {
        // The size is tested first, so the subtraction cannot wrap. A 4-byte read may start at 252
        // at the latest. The offset need not be aligned.
        if (!value || (size != 1 && size != 2 && size != 4) || offset > 256 - size)
          return DTS_STS_INVALID_ARG;
        // The configuration space is built anew for each call from the profile; bytes not set
        // below read as 0.
        uint8_t config[256] = {};
        uint32_t words[] = {krvn::emu::kVendorId | b.profile.device_id << 16};
        std::memcpy(config, words, 4);
        config[8] = static_cast<uint8_t>(b.profile.pci_revision);
        config[0x0A] = 0x80, config[0x0B] = 0x04;  // multimedia controller
        // Reading 4 bytes at 0x2C gives the word that BoardTypeOf takes, whose upper half selects
        // the board type.
        std::memcpy(config + 0x2C, &b.profile.subsystem, 4);
        // Starts at 0 so that a read of 1 or 2 bytes leaves no stray upper bytes: 2 bytes at
        // offset 2 give just the device id.
        uint32_t v = 0;
        std::memcpy(&v, config + offset, size);
        *value = v;
        return 0;
      });
}

DtsStatus DtsIs422Supported(DtsDeviceHandle h, uint8_t* supported) {
  return QueryCall<DtsIs422Supported>({h, supported}, [&](Board& b) KRVN_REQUIRES(b.mu) -> int32_t {
    if (!supported) return DTS_STS_INVALID_ARG;
    *supported = b.profile.supports_422 ? 1 : 0;
    return 0;
  });
}

DtsStatus DtsGetRegConfig(DtsDeviceHandle h, uint32_t* config_word) {
  return QueryCall<DtsGetRegConfig>({h, config_word}, [&](Board& b) KRVN_REQUIRES(b.mu) -> int32_t {
    if (!config_word) return DTS_STS_INVALID_ARG;
    *config_word = b.profile.config_word;
    return 0;
  });
}

DtsStatus DtsFPGARegisterRead(DtsDeviceHandle h, uint32_t address, uint32_t* value) {
  return RegisterCall<DtsFPGARegisterRead>({h, address, value},
                                           [&](Board& b) KRVN_REQUIRES(b.mu) -> int32_t {
                                             if (!value || !RegisterAddressOk(address))
                                               return DTS_STS_INVALID_ARG;
                                             *value = b.FpgaReadLocked(address);
                                             return 0;
                                           });
}

DtsStatus DtsFPGARegisterWr(DtsDeviceHandle h, uint32_t address, uint32_t value) {
  return RegisterCall<DtsFPGARegisterWr>({h, address, value},
                                         [&](Board& b) KRVN_REQUIRES(b.mu) -> int32_t {
                                           if (!RegisterAddressOk(address))
                                             return DTS_STS_INVALID_ARG;
                                           b.FpgaWriteLocked(address, value);
                                           return 0;
                                         });
}

DtsStatus DtsDevRegisterRead(DtsDeviceHandle h, uint32_t address, uint32_t* value) {
  return RegisterCall<DtsDevRegisterRead>({h, address, value},
                                          [&](Board& b) KRVN_REQUIRES(b.mu) -> int32_t {
                                            if (!value || !RegisterAddressOk(address))
                                              return DTS_STS_INVALID_ARG;
                                            *value = b.DevReadLocked(address);
                                            return 0;
                                          });
}

DtsStatus DtsDevRegisterWr(DtsDeviceHandle h, uint32_t address, uint32_t value) {
  return RegisterCall<DtsDevRegisterWr>({h, address, value},
                                        [&](Board& b) KRVN_REQUIRES(b.mu) -> int32_t {
                                          if (!RegisterAddressOk(address))
                                            return DTS_STS_INVALID_ARG;
                                          b.DevWriteLocked(address, value);
                                          return 0;
                                        });
}

// The size is compared with the room left instead of adding it to the address, because the sum
// could wrap: 0x03FFFFFC plus 0xFFFFFFFC is 0x03FFFFF8 in 32 bits and would pass. A size of 0 is
// refused.
static bool DramRangeOk(const void* buffer, uint32_t size, uint32_t address) {
  return buffer && size > 0 && (size & 3) == 0 && (address & 3) == 0 &&
         address < krvn::emu::kDramBytes && size <= krvn::emu::kDramBytes - address;
}

DtsStatus DtsDevMemRd(DtsDeviceHandle h, void* buffer, uint32_t size_bytes,
                      uint32_t device_address) {
  return RegisterCall<DtsDevMemRd>(
      {h, buffer, size_bytes, device_address}, [&](Board& b) KRVN_REQUIRES(b.mu) -> int32_t {
        if (!DramRangeOk(buffer, size_bytes, device_address)) return DTS_STS_INVALID_ARG;
        b.DramReadLocked(device_address, static_cast<uint8_t*>(buffer), size_bytes);
        return 0;
      });
}

DtsStatus DtsDevMemWr(DtsDeviceHandle h, const void* buffer, uint32_t size_bytes,
                      uint32_t device_address) {
  return RegisterCall<DtsDevMemWr>(
      {h, buffer, size_bytes, device_address}, [&](Board& b) KRVN_REQUIRES(b.mu) -> int32_t {
        if (!DramRangeOk(buffer, size_bytes, device_address)) return DTS_STS_INVALID_ARG;
        b.DramWriteLocked(device_address, static_cast<const uint8_t*>(buffer), size_bytes);
        return 0;
      });
}

DtsStatus DtsSoftReset(DtsDeviceHandle h) {
  return RegisterCall<DtsSoftReset>({h}, [&](Board& b) KRVN_REQUIRES(b.mu) -> int32_t {
    b.SoftResetLocked();
    return 0;
  });
}

DtsStatus DtsInitDRAM(DtsDeviceHandle h, uint32_t address, uint32_t size_words, uint32_t pattern) {
  return RegisterCall<DtsInitDRAM>({h, address, size_words, pattern},
                                   [&](Board& b) KRVN_REQUIRES(b.mu) -> int32_t {
                                     // The product is taken in 64 bits, as 0x40000000 words would
                                     // come to 0 bytes in 32. A count of 0 passes on purpose:
                                     // DramFillLocked takes it as the rest of memory.
                                     if ((address & 3) || address >= krvn::emu::kDramBytes ||
                                         uint64_t{size_words} * 4 > krvn::emu::kDramBytes - address)
                                       return DTS_STS_INVALID_ARG;
                                     b.DramFillLocked(address, size_words, pattern);
                                     return 0;
                                   });
}

DtsStatus DtsOpenDecoder(DtsDeviceHandle h, uint32_t stream_type) {
  return Call<DtsOpenDecoder>({h, stream_type}, [&] { return Board::Get().OpenDecoder(h); });
}

DtsStatus DtsSetVideoParams(DtsDeviceHandle h, uint32_t algorithm, uint32_t field_pictures,
                            uint32_t svc_mode, uint32_t host_mode, uint32_t reserved) {
  // Only the algorithm reaches the decoder; the other parameters are just part of the recorded
  // call.
  return DecoderCall<DtsSetVideoParams>(
      {h, algorithm, field_pictures, svc_mode, host_mode, reserved},
      [&](Decoder& d) { return d.SetVideoParams(algorithm); });
}

DtsStatus DtsSet422Mode(DtsDeviceHandle h, uint8_t mode) {
  return Call<DtsSet422Mode>({h, mode}, [&] { return Board::Get().Set422(h, mode); });
}

DtsStatus DtsStartDecoder(DtsDeviceHandle h) {
  return Call<DtsStartDecoder>({h}, [&] { return Board::Get().StartDecoder(h); });
}

DtsStatus DtsStartCapture(DtsDeviceHandle h) {
  return DecoderCall<DtsStartCapture>({h}, [&](Decoder& d) { return d.StartCapture(false); });
}

DtsStatus DtsStartCaptureImmidiate(DtsDeviceHandle h, uint32_t reserved) {
  return DecoderCall<DtsStartCaptureImmidiate>({h, reserved},
                                               [&](Decoder& d) { return d.StartCapture(true); });
}

DtsStatus DtsPauseDecoder(DtsDeviceHandle h) {
  return DecoderCall<DtsPauseDecoder>({h}, [&](Decoder& d) { return d.Pause(); });
}

DtsStatus DtsResumeDecoder(DtsDeviceHandle h) {
  return DecoderCall<DtsResumeDecoder>({h}, [&](Decoder& d) { return d.Resume(); });
}

DtsStatus DtsStepDecoder(DtsDeviceHandle h) {
  return DecoderCall<DtsStepDecoder>({h}, [&](Decoder& d) { return d.Step(); });
}

DtsStatus DtsSetRateChange(DtsDeviceHandle h, uint32_t rate, uint8_t direction) {
  return DecoderCall<DtsSetRateChange>({h, rate, direction},
                                       [&](Decoder& d) { return d.SetRate(rate, direction); });
}

DtsStatus DtsStopDecoder(DtsDeviceHandle h) {
  return DecoderCall<DtsStopDecoder>({h}, [&](Decoder& d) -> int32_t {
    // The board keeps its decoder here, so later calls still find one. Only DtsCloseDecoder, a
    // reset or closing the device takes it away.
    d.Stop();
    return 0;
  });
}

DtsStatus DtsCloseDecoder(DtsDeviceHandle h) {
  return Call<DtsCloseDecoder>({h}, [&] { return Board::Get().CloseDecoder(h); });
}

DtsStatus DtsProcInput(DtsDeviceHandle h, const uint8_t* buffer, uint32_t size_bytes,
                       uint32_t timestamp, uint32_t encrypted, uint32_t reserved) {
  return DecoderCall<DtsProcInput>({h, buffer, size_bytes, timestamp, encrypted, reserved},
                                   [&](Decoder& d) -> int32_t {
                                     // The decoder has been looked up by now, so without one the
                                     // status is DTS_STS_NOT_OPEN even for a null buffer. The
                                     // timestamp and the encrypted flag are not passed on.
                                     if (!buffer || size_bytes == 0) return DTS_STS_INVALID_ARG;
                                     return d.Input(buffer, size_bytes);
                                   });
}

DtsStatus DtsFlushInput(DtsDeviceHandle h, uint32_t mode) {
  return DecoderCall<DtsFlushInput>({h, mode}, [&](Decoder& d) { return d.FlushInput(mode); });
}

DtsStatus DtsProcOutput(DtsDeviceHandle h, uint32_t timeout_ms, ProcOutRecord* record) {
  return Retrieval<DtsProcOutput>(h, timeout_ms, record, true);
}

DtsStatus DtsProcOutputNoCopy(DtsDeviceHandle h, uint32_t timeout_ms, ProcOutRecord* record) {
  return Retrieval<DtsProcOutputNoCopy>(h, timeout_ms, record, false);
}

DtsStatus DtsReleaseOutputBuffs(DtsDeviceHandle h, void* reserved, uint32_t flags) {
  return Call<DtsReleaseOutputBuffs>({h, reserved, flags},
                                     [&] { return Board::Get().ReleaseBuffers(h); });
}

DtsStatus DtsFlushRxCapture(DtsDeviceHandle h, uint32_t discard_only) {
  // `discard_only` goes into the recorded call but makes no difference to the flush.
  return DecoderCall<DtsFlushRxCapture>({h, discard_only},
                                        [&](Decoder& d) { return d.FlushCapture(); });
}

DtsStatus DtsGetDrvStat(DtsDeviceHandle h, DriverStats* stats) {
  return QueryCall<DtsGetDrvStat>({h, stats}, [&](Board&) -> int32_t {
    if (!stats) return DTS_STS_INVALID_ARG;
    auto* s = krvn::emu::BoardHost::Stats();
    // Fields that have no counter below, such as hw_frame_drops and spurious_interrupts, stay 0.
    std::memset(stats, 0, sizeof(*stats));
    // The two list fields are one byte wide, so larger counts are held at 255; a plain cast would
    // turn 300 into 44.
    stats->ready_list = uint8_t(std::min(255u, s->ready_list.load()));
    stats->free_list = uint8_t(std::min(255u, s->free_list.load()));
    stats->frames_dropped = s->frames_dropped.load();
    stats->frames_captured = s->frames_captured.load();
    stats->input_count = s->input_count.load();
    stats->input_bytes = s->input_bytes.load();
    stats->pause_count = s->pause_count.load();
    stats->input_busy_count = s->input_busy_count.load();
    stats->interrupts = s->interrupts.load();
    stats->hw_errors = s->hw_errors.load();
    stats->pib_flushes = s->pib_flushes.load();
    stats->pause_time = s->pause_time_ms.load();
    return 0;
  });
}

DtsStatus DtsRstDrvStat(DtsDeviceHandle h) {
  return QueryCall<DtsRstDrvStat>({h}, [&](Board&) -> int32_t {
    auto* s = krvn::emu::BoardHost::Stats();
    // The ready and free list counts are left out: a reset clears the running totals, while those
    // two keep their current values.
    for (auto* c :
         {&s->frames_dropped, &s->frames_captured, &s->input_count, &s->pause_count,
          &s->input_busy_count, &s->interrupts, &s->hw_errors, &s->pib_flushes, &s->pause_time_ms})
      c->store(0);
    s->input_bytes.store(0);
    return 0;
  });
}

}  // extern "C"
