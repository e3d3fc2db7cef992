// The device library's functions, one row each: the board server's number for it, its name, and
// how each of its arguments travels between the library's client mode and the board server.
// Everything else about a call is made from its row: the call numbers and names of the wire
// protocol, the marshalling on both sides of the server, and the call journal's line. The
// functions themselves are declared in devicelib/krvDIL.h; each row names the declaration, so the
// row cannot name a function the library does not have, and the static checks below hold its
// arguments' ways to the declaration's parameter types.
//
// Adding a function: declare it in krvDIL.h, give it a row here (the next free number), and write
// its body in board.cc, which starts with one of the board's call helpers (they carry the call to
// the server in client mode). An argument that travels in a way no kind below describes needs a
// kind of its own, with a client half (Send) and a server half (Slot).
#ifndef KRVN_EMULATOR_CALLS_H_
#define KRVN_EMULATOR_CALLS_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <tuple>
#include <type_traits>

#include "devicelib/krvDIL.h"
#include "emulator/protocol.h"

namespace krvn::emu::calls {

// Room for the values in front of the bulk bytes of any call.
constexpr uint64_t kMaxBulk = wire::kMaxPayload - 4096;

inline std::string HexText(uint32_t v) {
  char b[16];
  std::snprintf(b, sizeof(b), "0x%X", v);
  return b;
}

// --- how an argument travels ------------------------------------------------------------------
//
// Each kind has a client half, Send<P> (P is the parameter's type), and a server half, Slot<P>:
//   Send: Refuse(args) a status that ends the call before it is sent, 0 to send it;
//         Put(w, args) its values into the call, and bulk bytes attached after every value;
//         Back(r, result) takes its outputs from the result, or says why they cannot be used.
//   Slot: Read(r) its values from the call; Take(r, slots, scratch) its bulk bytes, after every
//         value (false: the board is not called, the call answers DTS_STS_INVALID_ARG);
//         Get() the argument the board is called with; Write(w, status) its outputs.
// `args` is the call's arguments, `slots` every argument's slot, so that a buffer finds its size.

// Defaults for a half with nothing to do.
struct SendBase {
  DtsStatus Refuse(const auto&) const { return 0; }
  std::string Back(wire::Reader&, const auto&) { return {}; }
};
struct SlotBase {
  bool Take(wire::Reader&, const auto&, auto&) { return true; }
  void Write(wire::Writer&, DtsStatus) const {}
};

// A number (uint32_t or uint8_t): a u32 on the wire, decimal in the journal.
struct Value {
  template <class P>
  struct Send : SendBase {
    P v;
    explicit Send(P p) : v(p) {}
    void Put(wire::Writer& w, const auto&) const { w.U32(v); }
  };
  template <class P>
  struct Slot : SlotBase {
    P v{};
    void Read(wire::Reader& r) { v = static_cast<P>(r.U32()); }
    P Get() const { return v; }
  };
  template <class P>
  static std::string Text(P v) {
    return std::to_string(v);
  }
  template <class P>
  static constexpr bool kFits = std::is_same_v<P, uint32_t> || std::is_same_v<P, uint8_t>;
};

// A number the journal writes in hexadecimal: addresses, register values, fill patterns.
struct HexValue : Value {
  template <class P>
  static std::string Text(P v) {
    return HexText(v);
  }
};

// A retrieval's time-out in milliseconds: the client waits that long for the answer, and a
// margin.
struct Timeout : Value {
  template <class P>
  static constexpr bool kFits = std::is_same_v<P, uint32_t>;
};

// The journal's text of a pointer.
struct PointerText {
  static std::string Text(const void* p) { return p ? "ptr" : "null"; }
};

// A pointer to a value (a number, or a record defined byte for byte such as the statistics):
// a presence byte and the value, in and out, so the board sees and leaves what the caller's
// variable holds, and a null pointer reaches the board as null.
struct Ref : PointerText {
  template <class P>
  struct Send : SendBase {
    using T = std::remove_pointer_t<P>;
    P p;
    explicit Send(P v) : p(v) {}
    void Put(wire::Writer& w, const auto&) const {
      w.U8(p != nullptr);
      if (p) w.Put(p, sizeof(T));
    }
    std::string Back(wire::Reader& r, const auto&) {
      if (p) r.Get(p, sizeof(T));
      return {};
    }
  };
  template <class P>
  struct Slot : SlotBase {
    using T = std::remove_pointer_t<P>;
    bool present = false;
    T v{};
    void Read(wire::Reader& r) {
      present = r.U8() != 0;
      if (present) r.Get(&v, sizeof(T));
    }
    P Get() { return present ? &v : nullptr; }
    void Write(wire::Writer& w, DtsStatus) const {
      if (present) w.Put(&v, sizeof(T));
    }
  };
  template <class P>
  static constexpr bool kFits = std::is_same_v<P, uint32_t*> || std::is_same_v<P, uint8_t*> ||
                                std::is_same_v<P, DriverStats*>;
};

// A pointer the board only tests for null: a presence byte.
struct Reserved : PointerText {
  template <class P>
  struct Send : SendBase {
    P p;
    explicit Send(P v) : p(v) {}
    void Put(wire::Writer& w, const auto&) const { w.U8(p != nullptr); }
  };
  template <class P>
  struct Slot : SlotBase {
    bool present = false;
    void Read(wire::Reader& r) { present = r.U8() != 0; }
    P Get() const {
      static uint8_t given;
      return present ? &given : nullptr;
    }
  };
  template <class P>
  static constexpr bool kFits = std::is_same_v<P, void*>;
};

// Bytes the board reads (a sample, a memory image), as many as argument SizeAt says: a u32
// presence word, and the bytes after every value of the call.
template <size_t SizeAt>
struct BytesIn : PointerText {
  template <class P>
  struct Send {
    P p;
    explicit Send(P v) : p(v) {}
    DtsStatus Refuse(const auto& args) const {
      return p && std::get<SizeAt>(args) > kMaxBulk ? DTS_STS_INVALID_ARG : 0;
    }
    void Put(wire::Writer& w, const auto& args) const {
      w.U32(p != nullptr);
      if (p) w.Attach(p, std::get<SizeAt>(args));
    }
    std::string Back(wire::Reader&, const auto&) { return {}; }
  };
  template <class P>
  struct Slot : SlotBase {
    bool present = false;
    const uint8_t* data = nullptr;
    void Read(wire::Reader& r) { present = r.U32() != 0; }
    bool Take(wire::Reader& r, const auto& slots, auto&) {
      static const uint8_t kEmpty = 0;
      const uint32_t size = std::get<SizeAt>(slots).v;
      if (present) data = size == 0 ? &kEmpty : r.Take(size);
      return true;
    }
    P Get() const { return data; }
  };
  template <class P>
  static constexpr bool kFits = std::is_same_v<P, const void*> || std::is_same_v<P, const uint8_t*>;
};

// Bytes the board writes (a memory read), as many as argument SizeAt says: a u32 presence word
// in the call; in the result a byte that says whether the bytes follow, and the bytes.
template <size_t SizeAt>
struct BytesOut : PointerText {
  template <class P>
  struct Send : SendBase {
    P p;
    size_t size = 0;
    explicit Send(P v) : p(v) {}
    DtsStatus Refuse(const auto& args) const {
      return p && std::get<SizeAt>(args) > kMaxBulk ? DTS_STS_INVALID_ARG : 0;
    }
    void Put(wire::Writer& w, const auto& args) {
      size = std::get<SizeAt>(args);
      w.U32(p != nullptr);
    }
    std::string Back(wire::Reader& r, const auto& result) {
      if (r.U8() == 0) return {};
      if (!p || result.status != 0) return "memory bytes the call did not ask for";
      const uint8_t* bytes = r.Take(size);
      if (!bytes || r.Left() != 0)
        return "memory bytes of another count than the " + std::to_string(size) + " asked for";
      std::memcpy(p, bytes, size);
      return {};
    }
  };
  template <class P>
  struct Slot {
    bool present = false, refused = false;
    uint8_t* data = nullptr;
    uint32_t size = 0;
    void Read(wire::Reader& r) { present = r.U32() != 0; }
    // Only a buffer that is there is held, and its size is bounded above: without one, the size
    // is the board's to refuse and no reason to take memory.
    bool Take(wire::Reader&, const auto& slots, auto& scratch) {
      size = std::get<SizeAt>(slots).v;
      if (!present) return true;
      if (size > kMaxBulk) return !(refused = true);
      scratch.memory.Resize(std::max<size_t>(size, 1));
      data = scratch.memory.data();
      return true;
    }
    P Get() const { return data; }
    void Write(wire::Writer& w, DtsStatus status) const {
      const bool sent = status == 0 && present && !refused;
      w.U8(sent);
      if (sent) w.Attach(data, size);
    }
  };
  template <class P>
  static constexpr bool kFits = std::is_same_v<P, void*>;
};

// A copy retrieval's record: the record's values and the caller's buffers travel to the board
// and back, so that every byte the board leaves alone (padding, the other field's lines) keeps
// its value; only the span the board changed comes back. The halves live with their sides
// (client.cc, board_server.cc).
struct CopyRecord : PointerText {
  template <class P>
  struct Send;
  template <class P>
  struct Slot;
  template <class P>
  static constexpr bool kFits = std::is_same_v<P, ProcOutRecord*>;
};

// A no-copy retrieval's record: the board lends its buffers on the server; their bytes travel to
// the client, which lends them on until the caller releases them.
struct LentRecord : CopyRecord {
  template <class P>
  struct Send;
  template <class P>
  struct Slot;
};

// --- the rows ---------------------------------------------------------------------------------

// What a call does beyond its arguments, which one side or the other must know.
enum class Role {
  kPlain,
  kOpen,     // gives a handle: the server's session owns it
  kClose,    // takes the handle's lent buffers away
  kRelease,  // gives back the oldest picture lent on the handle
};

// A name as a template argument.
template <size_t N>
struct Name {
  char text[N];
  constexpr Name(const char (&s)[N]) {  // NOLINT: implicit, so that a row writes "DtsX"
    for (size_t i = 0; i < N; ++i) text[i] = s[i];
  }
};

template <class... Ways>
struct Args {};

template <class F>
struct Signature;
template <class... P>
struct Signature<DtsStatus (*)(P...)> {
  using Params = std::tuple<P...>;
};

template <template <class, class> class Half, class Ways, class Params>
struct Halves;
template <template <class, class> class Half, class... W, class... P>
struct Halves<Half, Args<W...>, std::tuple<P...>> {
  using type = std::tuple<Half<W, P>...>;
};

template <class W, class P>
using SendOf = typename W::template Send<P>;
template <class W, class P>
using SlotOf = typename W::template Slot<P>;

template <class Ways>
struct FirstWay;
template <class W, class... Rest>
struct FirstWay<Args<W, Rest...>> {
  using type = W;
};

template <class Ways, class Params>
struct WaysFit;
template <class... W, class... P>
struct WaysFit<Args<W...>, std::tuple<P...>> {
  static constexpr bool value = [] {
    if constexpr (sizeof...(W) != sizeof...(P))
      return false;
    else
      return (W::template kFits<P> && ...);
  }();
};

template <uint32_t Id, auto F, Name N, class Ways, Role R = Role::kPlain>
struct Row {
  static constexpr uint32_t id = Id;
  static constexpr auto function = F;
  static constexpr const char* name = N.text;
  static constexpr Role role = R;
  using Params = typename Signature<decltype(F)>::Params;
  using Travel = Ways;
  static_assert(WaysFit<Ways, Params>::value,
                "a row gives each parameter of the declaration a way that fits its type");
  static_assert(R == Role::kOpen ||
                    (std::is_same_v<std::tuple_element_t<0, Params>, DtsDeviceHandle> &&
                     std::is_same_v<typename FirstWay<Ways>::type, Value>),
                "every call but the open names its handle first (the server reads it there)");
  // Each argument's client half and server half.
  using Sends = typename Halves<SendOf, Ways, Params>::type;
  using Slots = typename Halves<SlotOf, Ways, Params>::type;
};

// The numbers are part of the protocol: a row keeps its number for good.
using Table = std::tuple<
    Row<1, DtsDeviceOpen, "DtsDeviceOpen", Args<Ref, Value>, Role::kOpen>,
    Row<2, DtsDeviceClose, "DtsDeviceClose", Args<Value>, Role::kClose>,
    Row<3, DtsGetHwType, "DtsGetHwType", Args<Value, Ref, Ref, Ref>>,
    Row<4, DtsGetVersion, "DtsGetVersion", Args<Value, Ref, Ref>>,
    Row<5, DtsGetFWVersion, "DtsGetFWVersion", Args<Value, Ref, Ref, Ref, Ref, Value>>,
    Row<6, DtsReadPciConfigSpace, "DtsReadPciConfigSpace", Args<Value, HexValue, Ref, Value>>,
    Row<7, DtsIs422Supported, "DtsIs422Supported", Args<Value, Ref>>,
    Row<8, DtsGetRegConfig, "DtsGetRegConfig", Args<Value, Ref>>,
    Row<9, DtsFPGARegisterRead, "DtsFPGARegisterRead", Args<Value, HexValue, Ref>>,
    Row<10, DtsFPGARegisterWr, "DtsFPGARegisterWr", Args<Value, HexValue, HexValue>>,
    Row<11, DtsDevRegisterRead, "DtsDevRegisterRead", Args<Value, HexValue, Ref>>,
    Row<12, DtsDevRegisterWr, "DtsDevRegisterWr", Args<Value, HexValue, HexValue>>,
    Row<13, DtsDevMemRd, "DtsDevMemRd", Args<Value, BytesOut<2>, Value, HexValue>>,
    Row<14, DtsDevMemWr, "DtsDevMemWr", Args<Value, BytesIn<2>, Value, HexValue>>,
    Row<15, DtsSoftReset, "DtsSoftReset", Args<Value>>,
    Row<16, DtsInitDRAM, "DtsInitDRAM", Args<Value, HexValue, Value, HexValue>>,
    Row<17, DtsOpenDecoder, "DtsOpenDecoder", Args<Value, Value>>,
    Row<18, DtsSetVideoParams, "DtsSetVideoParams", Args<Value, Value, Value, Value, Value, Value>>,
    Row<19, DtsSet422Mode, "DtsSet422Mode", Args<Value, Value>>,
    Row<20, DtsStartDecoder, "DtsStartDecoder", Args<Value>>,
    Row<21, DtsStartCapture, "DtsStartCapture", Args<Value>>,
    Row<22, DtsStartCaptureImmidiate, "DtsStartCaptureImmidiate", Args<Value, Value>>,
    Row<23, DtsPauseDecoder, "DtsPauseDecoder", Args<Value>>,
    Row<24, DtsResumeDecoder, "DtsResumeDecoder", Args<Value>>,
    Row<25, DtsStepDecoder, "DtsStepDecoder", Args<Value>>,
    Row<26, DtsSetRateChange, "DtsSetRateChange", Args<Value, Value, Value>>,
    Row<27, DtsStopDecoder, "DtsStopDecoder", Args<Value>>,
    Row<28, DtsCloseDecoder, "DtsCloseDecoder", Args<Value>>,
    Row<29, DtsProcInput, "DtsProcInput", Args<Value, BytesIn<2>, Value, Value, Value, Value>>,
    Row<30, DtsFlushInput, "DtsFlushInput", Args<Value, Value>>,
    Row<31, DtsProcOutput, "DtsProcOutput", Args<Value, Timeout, CopyRecord>>,
    Row<32, DtsProcOutputNoCopy, "DtsProcOutputNoCopy", Args<Value, Timeout, LentRecord>>,
    Row<33, DtsReleaseOutputBuffs, "DtsReleaseOutputBuffs", Args<Value, Reserved, Value>,
        Role::kRelease>,
    Row<34, DtsFlushRxCapture, "DtsFlushRxCapture", Args<Value, Value>>,
    Row<35, DtsGetDrvStat, "DtsGetDrvStat", Args<Value, Ref>>,
    Row<36, DtsRstDrvStat, "DtsRstDrvStat", Args<Value>>>;

constexpr uint32_t kRowCount = std::tuple_size_v<Table>;

// Calls f(Row{}) for every row, in order.
template <class F>
constexpr void ForEachRow(F&& f) {
  [&]<class... R>(std::tuple<R...>*) { (f(R{}), ...); }(static_cast<Table*>(nullptr));
}

// Calls f(Row{}) for the row numbered `id`; false when no row has the number.
template <class F>
bool Visit(uint32_t id, F&& f) {
  bool found = false;
  ForEachRow([&](auto row) {
    if (decltype(row)::id == id) found = true, f(row);
  });
  return found;
}

template <auto A, auto B>
constexpr bool kSame = false;
template <auto A>
constexpr bool kSame<A, A> = true;

template <auto F>
constexpr size_t IndexOf() {
  size_t at = 0, found = kRowCount;
  ForEachRow([&](auto row) {
    if (kSame<decltype(row)::function, F>) found = at;
    ++at;
  });
  return found;
}

// The row of a function, and its number.
template <auto F>
requires(IndexOf<F>() < kRowCount) using RowOf = std::tuple_element_t<IndexOf<F>(), Table>;
template <auto F>
constexpr uint32_t kId = RowOf<F>::id;

// Where a row's time-out is among its arguments; kNoTimeout when the call does not wait.
constexpr size_t kNoTimeout = ~size_t{0};
template <class R>
constexpr size_t TimeoutAt() {
  return []<class... W>(Args<W...>*) {
    size_t at = 0, found = kNoTimeout;
    ((found = std::is_same_v<W, Timeout> ? at : found, ++at), ...);
    return found;
  }(static_cast<typename R::Travel*>(nullptr));
}

// Whether one of a row's arguments travels the way W.
template <class R, class W>
constexpr bool kHasWay = []<class... V>(Args<V...>*) {
  return (std::is_same_v<V, W> || ...);
}(static_cast<typename R::Travel*>(nullptr));
// The call lends the board's buffers (the server holds them while it sends the picture).
template <class R>
constexpr bool kLends = kHasWay<R, LentRecord>;

// What the wire needs of a row, by its number: its name (null for a number no row has), its
// role, and whether it waits for a picture.
struct Facts {
  const char* name = nullptr;
  Role role = Role::kPlain;
  bool waits = false;
};
inline Facts FactsOf(uint32_t id) {
  Facts facts;
  Visit(id, [&](auto row) {
    using R = decltype(row);
    facts = {R::name, R::role, TimeoutAt<R>() != kNoTimeout};
  });
  return facts;
}

// The arguments of a call of F, as the board and the client take them.
template <auto F>
using ParamsOf = typename RowOf<F>::Params;

constexpr bool NumbersAreOneToCount() {
  bool seen[kRowCount + 1] = {};
  bool ok = true;
  ForEachRow([&](auto row) {
    constexpr uint32_t id = decltype(row)::id;
    if (id == 0 || id > kRowCount || seen[id]) ok = false;
    if (ok) seen[id] = true;
  });
  return ok;
}
static_assert(NumbersAreOneToCount(), "each row has its own number, from 1 up");

// The call's line in the journal: NAME(args), each argument as its way writes it.
template <class R>
std::string JournalArgs(const typename R::Params& args) {
  return [&]<class... W>(Args<W...>*) {
    std::string text;
    size_t at = 0;
    std::apply([&](const auto&... a) { ((text += (at++ == 0 ? "" : ", ") + W::Text(a)), ...); },
               args);
    return text;
  }(static_cast<typename R::Travel*>(nullptr));
}

}  // namespace krvn::emu::calls

#endif  // KRVN_EMULATOR_CALLS_H_
