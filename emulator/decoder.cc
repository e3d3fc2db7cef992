#include "emulator/decoder.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "devicelib/frame_rates.h"

namespace krvn::emu {
namespace {

constexpr size_t kReadySlots = kBoardPictureBuffers;
constexpr size_t kLendSlots = 4;  // no-copy buffers the host may hold at once

bool SameFormat(const PictureInfo& a, const PictureInfo& b) {
  return a.width == b.width && a.height == b.height &&
         (a.picture_flags & 0x28) == (b.picture_flags & 0x28) &&
         a.frame_rate_code == b.frame_rate_code && a.aspect_code == b.aspect_code;
}

std::shared_ptr<EnginePicture> ScriptedPixels(const ScriptedPicture& s, uint32_t number) {
  auto p = std::make_shared<EnginePicture>();
  p->width = std::max(2u, s.info.width);
  p->height = p->reported_height = std::max(2u, s.info.height);
  p->stride = (p->width + 1) & ~1u;
  p->lines = (p->height + 1) & ~1u;
  size_t luma = size_t{p->stride} * p->lines;
  if (s.nv12.size() == luma + luma / 2) {
    p->nv12 = s.nv12;
  } else {
    p->nv12.assign(luma + luma / 2, 0x80);
    for (uint32_t y = 0; y < p->lines; ++y)
      for (uint32_t x = 0; x < p->stride; ++x)
        p->nv12[size_t{y} * p->stride + x] = uint8_t(x + 2 * y + 7 * number);
  }
  return p;
}

// A retrieval that sleeps in the board counts as waiting while it does: the board's control
// surface reports it, so that a test can wait for the host to be back at the board.
class WaitingRetrieval {
 public:
  explicit WaitingRetrieval(SharedStats* stats) : stats_(stats) {
    stats_->retrievals_waiting.fetch_add(1);
  }
  ~WaitingRetrieval() { stats_->retrievals_waiting.fetch_sub(1); }
  WaitingRetrieval(const WaitingRetrieval&) = delete;
  WaitingRetrieval& operator=(const WaitingRetrieval&) = delete;

 private:
  SharedStats* const stats_;
};

}  // namespace

Decoder::Decoder(SharedStats* stats, uint32_t input_capacity, bool idle_ok, uint32_t* tag_counter,
                 uint32_t decode_threads, bool display_cadence)
    : stats_(stats),
      input_capacity_(input_capacity),
      idle_ok_(idle_ok),
      decode_threads_(decode_threads),
      display_cadence_(display_cadence),
      tag_counter_(tag_counter) {}

Decoder::~Decoder() { Stop(); }

bool Decoder::started() const {
  krvn::LockGuard lk(mu_);
  return started_;
}

int32_t Decoder::SetVideoParams(uint32_t algorithm) {
  if (algorithm != 0 && algorithm != 1 && algorithm != 4) return DTS_STS_NOT_SUPPORTED;
  krvn::LockGuard lk(mu_);
  algorithm_ = algorithm;
  return 0;
}

int32_t Decoder::Set422Mode(uint8_t mode) {
  if (mode > 2) return DTS_STS_INVALID_ARG;
  krvn::LockGuard lk(mu_);
  packing_ = mode;
  return 0;
}

int32_t Decoder::Start() {
  krvn::LockGuard lk(mu_);
  if (started_) return 0;
  engine_ = CreateEngine(algorithm_, decode_threads_);
  held_ = 0;
  UpdateLevels();  // every picture buffer free, whatever the last decoder left
  started_ = true;
  capture_ = immediate_ = paused_ = input_seen_ = drained_ = have_last_ = false;
  step_credit_ = 0;
  next_number_ = 1;
  format_known_ = false;
  exit_ = false;
  worker_ = std::thread([this] { WorkerLoop(); });
  return 0;
}

int32_t Decoder::StartCapture(bool immediate) {
  krvn::LockGuard lk(mu_);
  if (!started_) return DTS_STS_NOT_OPEN;
  capture_ = true;
  immediate_ = immediate;
  cv_.notify_all();
  return 0;
}

int32_t Decoder::Pause() {
  krvn::LockGuard lk(mu_);
  if (!started_) return DTS_STS_NOT_OPEN;
  if (!paused_) {
    paused_ = true;
    pause_start_ = std::chrono::steady_clock::now();
    stats_->pause_count.fetch_add(1, std::memory_order_relaxed);
  }
  return 0;
}

int32_t Decoder::Resume() {
  krvn::LockGuard lk(mu_);
  if (!started_) return DTS_STS_NOT_OPEN;
  if (paused_) {
    paused_ = false;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - pause_start_);
    stats_->pause_time_ms.fetch_add(static_cast<uint32_t>(ms.count()), std::memory_order_relaxed);
  }
  step_credit_ = 0;
  cv_.notify_all();
  return 0;
}

int32_t Decoder::Step() {
  krvn::LockGuard lk(mu_);
  if (!started_) return DTS_STS_NOT_OPEN;
  if (paused_) ++step_credit_;
  cv_.notify_all();
  return 0;
}

int32_t Decoder::SetRate(uint32_t, uint8_t direction) {
  if (direction > 1) return DTS_STS_INVALID_ARG;
  krvn::LockGuard lk(mu_);
  return started_ ? 0 : DTS_STS_NOT_OPEN;
}

void Decoder::Stop() {
  std::thread worker;
  std::unique_ptr<DecodeEngine> engine;
  {
    krvn::LockGuard lk(mu_);
    if (paused_) {
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - pause_start_);
      stats_->pause_time_ms.fetch_add(static_cast<uint32_t>(ms.count()), std::memory_order_relaxed);
    }
    started_ = capture_ = paused_ = drained_ = have_last_ = false;
    exit_ = true;
    ++epoch_;
    ++generation_;
    input_.clear();
    input_bytes_ = 0;
    held_ = 0;
    DiscardReady();
    scripted_.clear();
    worker.swap(worker_);
    cv_.notify_all();
  }
  // The worker finishes at most the one access unit it is decoding; then the engine is ours.
  if (worker.joinable()) worker.join();
  krvn::LockGuard lk(mu_);
  engine.swap(engine_);
  exit_ = false;
}

int32_t Decoder::Input(const uint8_t* data, uint32_t size) {
  krvn::LockGuard lk(mu_);
  if (!started_) return DTS_STS_NOT_OPEN;
  if (input_bytes_ > 0 && input_bytes_ + size > input_capacity_) {
    stats_->input_busy_count.fetch_add(1, std::memory_order_relaxed);
    return DTS_STS_BUSY;
  }
  input_.push_back({std::vector<uint8_t>(data, data + size), false});
  input_bytes_ += size;
  input_seen_ = true;
  drained_ = false;
  stats_->input_count.fetch_add(1, std::memory_order_relaxed);
  stats_->input_bytes.fetch_add(size, std::memory_order_relaxed);
  stats_->interrupts.fetch_add(1, std::memory_order_relaxed);
  cv_.notify_all();
  return 0;
}

int32_t Decoder::FlushInput(uint32_t mode) {
  krvn::LockGuard lk(mu_);
  if (!started_) return DTS_STS_NOT_OPEN;
  if (mode == 0) {
    input_.push_back({{}, true});
  } else {
    input_.clear();
    input_bytes_ = 0;
    ++generation_;
    ++epoch_;
    reset_engine_ = true;
    held_ = 0;  // the engine drops what it holds before it takes input again
    UpdateLevels();
    drained_ = false;
  }
  cv_.notify_all();
  return 0;
}

int32_t Decoder::FlushCapture() {
  krvn::LockGuard lk(mu_);
  stats_->pib_flushes.fetch_add(1, std::memory_order_relaxed);
  stats_->frames_dropped.fetch_add(static_cast<uint32_t>(scripted_.size()),
                                   std::memory_order_relaxed);
  scripted_.clear();
  DiscardReady();
  have_last_ = false;
  ++epoch_;
  cv_.notify_all();
  return started_ ? 0 : DTS_STS_NOT_OPEN;
}

void Decoder::DiscardReady() {
  stats_->frames_dropped.fetch_add(static_cast<uint32_t>(ready_.size()), std::memory_order_relaxed);
  ready_.clear();
  cursor_ = 0;
  UpdateLevels();
}

bool Decoder::PictureBuffersFull() const {
  return !ready_.empty() && ready_.size() + held_ >= kReadySlots;
}

// The free list is what the ready list and the engine's pictures leave of the board's picture
// buffers.
void Decoder::UpdateLevels() {
  const size_t taken = std::min(ready_.size() + held_, kReadySlots);
  stats_->ready_list.store(static_cast<uint32_t>(std::min<size_t>(ready_.size(), 255)),
                           std::memory_order_relaxed);
  stats_->free_list.store(static_cast<uint32_t>(kReadySlots - taken), std::memory_order_relaxed);
}

void Decoder::AddScripted(const ScriptedPicture& s) {
  QueuedPicture e;
  e.info = s.info;
  e.fields = s.fields;
  e.top_field_first = s.top_field_first;
  e.extra_flags = s.extra_flags;
  e.format_change = s.format_change;
  e.captions.assign(s.captions.begin(), s.captions.begin() + s.captions.size() / 3 * 3);
  e.picture = ScriptedPixels(s, s.info.picture_number);
  krvn::LockGuard lk(mu_);
  scripted_.push_back(std::move(e));
  cv_.notify_all();
}

Decoder::QueuedPicture Decoder::FromEngine(EnginePicture&& p) {
  QueuedPicture e;
  PictureInfo& i = e.info;
  i.picture_number = next_number_++;
  i.picture_tag = ++*tag_counter_;
  i.width = p.width;
  i.height = p.reported_height;
  double rate = p.rate_den > 0 ? double(p.rate_num) / p.rate_den : 0.0;
  if (p.interlaced) {
    e.fields = p.repeat_pict > 0 ? 3 : 2;
    i.field_code = static_cast<uint32_t>(e.fields);
    i.picture_flags =
        DTS_PIC_FLAG_INTERLACED | (p.top_field_first ? 0u : uint32_t{DTS_PIC_FLAG_BOTTOM_FIRST});
    rate *= 2;  // interlaced content reports its field rate
  }
  if (p.damaged) i.picture_flags |= DTS_PIC_FLAG_DAMAGED;
  i.frame_rate_code = board::CodeOfFrameRate(rate);
  i.aspect_code = p.aspect_code;
  e.top_field_first = p.top_field_first;
  e.captions = std::move(p.captions);
  e.picture = std::make_shared<EnginePicture>(std::move(p));
  return e;
}

bool Decoder::NeedsNotice(const QueuedPicture& e) const {
  if (e.format_change >= 0) return e.format_change == 1;
  return !format_known_ || !SameFormat(format_, e.info);
}

void Decoder::WorkerLoop() {
  krvn::UniqueLock lk(mu_);
  // Input waits while the picture buffers are full; a drain goes ahead, as what it gives out
  // is what the buffers already hold.
  auto waits = [this]() KRVN_REQUIRES(mu_) {
    return input_.empty() || (!input_.front().drain && PictureBuffersFull());
  };
  while (true) {
    while (!exit_ && !reset_engine_ && waits()) lk.Wait(cv_);
    if (exit_) return;
    if (reset_engine_) {
      reset_engine_ = false;
      lk.Unlock();
      if (engine_) engine_->Reset();
      lk.Lock();
      held_ = 0;
      UpdateLevels();
      continue;
    }
    InputItem item = std::move(input_.front());
    input_.pop_front();
    input_bytes_ -= item.bytes.size();
    uint64_t generation = generation_;
    lk.Unlock();
    std::vector<EnginePicture> out;
    if (engine_) {
      if (item.drain)
        engine_->Drain(&out);
      else
        engine_->Decode(item.bytes.data(), item.bytes.size(), &out);
    }
    const size_t engine_held = engine_ ? engine_->Held() : 0;
    lk.Lock();
    // After a flush or stop meanwhile the engine is reset before it takes input again: what it
    // holds is gone already.
    held_ = exit_ || generation != generation_ ? 0 : engine_held + out.size();
    UpdateLevels();
    for (auto& p : out) {
      while (!exit_ && generation == generation_ && ready_.size() >= kReadySlots) lk.Wait(cv_);
      if (exit_ || generation != generation_) break;
      ready_.push_back(FromEngine(std::move(p)));
      --held_;
      stats_->interrupts.fetch_add(1, std::memory_order_relaxed);
      UpdateLevels();
      cv_.notify_all();
    }
    if (exit_ || generation != generation_) held_ = 0;
    if (item.drain && generation == generation_ && !exit_ && input_.empty()) {
      drained_ = true;
      cv_.notify_all();
    }
  }
}

PictureView Decoder::ViewOf(const HandedOutPicture& u) const {
  PictureView view{u.picture.get(), u.field};
  for (const BoardBuffer& b : lent_) {
    if (b.in_place.picture == u.picture) view.lent[b.in_place.plane] = &b.in_place;
  }
  return view;
}

int32_t Decoder::Hand(const HandedOutPicture& u, const std::vector<uint8_t>& captions, bool copy,
                      ProcOutRecord* r) {
  PictureInfo info = u.info;
  uint32_t flags =
      DTS_RES_INFO_VALID | (u.second ? uint32_t{DTS_RES_SECOND_FIELD} : 0u) | u.extra_flags;
  PictureView view = ViewOf(u);
  // A planar board buffer takes its chroma lines straight from the decoder's planes; every
  // other way of handing out reads them in the board's layout.
  const bool in_place =
      !copy && CanLendInPlace(view, packing_) && view.lent[view.OwnPlane()] == nullptr;
  if (copy || in_place || packing_ != 0) u.picture->FinishChroma();
  if (copy) {
    int32_t s = CopyToHost(view, packing_, r);
    if (s != 0) return s;
    r->picture = info;
    r->flags |= flags;
    PutCaptionTriplets(captions, r);
    return 0;
  }
  BoardBuffer buffer;
  if (!pool_.empty()) {
    buffer = std::move(pool_.front());
    pool_.pop_front();
  }
  uint32_t word0 = u.second ? 1u << 30 : 0u;
  // A picture already in the board's layout is lent as it stands, unless the host still holds
  // that very plane (a repeat it has not given back): then it gets a copy. While the decoder
  // still reads the picture's luma (a reference decoded in place), the luma is lent as a copy.
  if (in_place) {
    if (u.picture->DecoderReads())
      LendWithLumaCopy(view, u.picture, word0, captions, &info, &buffer, r);
    else
      LendInPlace(view, u.picture, word0, captions, &info, &buffer, r);
  } else if (int32_t s = LayOutInBoardBuffer(view, packing_, word0, captions, &info, &buffer, r);
             s != 0) {
    pool_.push_front(std::move(buffer));
    return s;
  }
  r->picture = info;
  r->flags |= flags;
  lent_.push_back(std::move(buffer));  // the vectors keep their storage, so r stays valid
  return 0;
}

int32_t Decoder::Retrieve(uint32_t timeout_ms, bool copy, bool force_notice, ProcOutRecord* r) {
  static const std::vector<uint8_t> kNoCaptions;
  krvn::UniqueLock lk(mu_);
  if (!started_) return DTS_STS_NOT_OPEN;
  if (!copy && lent_.size() >= kLendSlots) return DTS_STS_BUSY;
  auto now = std::chrono::steady_clock::now();
  auto deadline = now + std::chrono::milliseconds(timeout_ms);
  uint64_t epoch = epoch_;
  unsigned skip = std::min<unsigned>(r->skip_count, 3);
  while (true) {
    if (epoch != epoch_ || !started_) return DTS_STS_TIMEOUT;
    if (capture_) {
      if (ready_.empty() && !scripted_.empty()) {
        QueuedPicture e = std::move(scripted_.front());
        scripted_.pop_front();
        if (e.info.picture_number == 0) e.info.picture_number = next_number_++;
        if (e.info.picture_tag == 0) e.info.picture_tag = ++*tag_counter_;
        ready_.push_back(std::move(e));
      }
      if (!ready_.empty() && (!paused_ || step_credit_ > 0 || cursor_ > 0)) {
        if (cursor_ == 0) {
          while (skip > 0 && ready_.size() > 1) {
            ready_.pop_front();
            stats_->frames_dropped.fetch_add(1, std::memory_order_relaxed);
            --skip;
          }
        }
        QueuedPicture& e = ready_.front();
        if (force_notice || (cursor_ == 0 && NeedsNotice(e))) {
          format_ = e.info;
          format_known_ = true;
          r->picture = e.info;
          r->flags |= DTS_RES_FMT_CHANGE | DTS_RES_INFO_VALID;
          return DTS_STS_FMT_CHANGE;
        }
        bool fields = e.fields >= 2 && (!copy || (r->flags & DTS_REQ_INTERLACED));
        int total = fields ? (e.fields >= 3 ? 3 : 2) : 1;
        HandedOutPicture u{e.picture, e.info, -1, false, e.extra_flags};
        if (fields) {
          int first = e.top_field_first ? 0 : 1;
          u.second = cursor_ == 1;
          u.field = u.second ? 1 - first : first;
        }
        int32_t s = Hand(u, cursor_ == 0 ? e.captions : kNoCaptions, copy, r);
        if (s == 0) {
          if (cursor_ == 0) stats_->frames_captured.fetch_add(1, std::memory_order_relaxed);
          last_ = u;
          have_last_ = true;
          shown_at_ = std::chrono::steady_clock::now();
        } else {
          stats_->frames_dropped.fetch_add(1, std::memory_order_relaxed);
        }
        // A picture that cannot be handed out is not offered again.
        if (++cursor_ >= total || s != 0) {
          ready_.pop_front();
          cursor_ = 0;
          if (paused_ && step_credit_ > 0) --step_credit_;
          UpdateLevels();
          cv_.notify_all();
        }
        return s;
      }
      if (immediate_ && !input_seen_ && ready_.empty() && !paused_) {
        if (!idle_) idle_ = MakeIdlePicture(idle_ok_);
        HandedOutPicture u{idle_, {}, -1, false, 0};
        u.info.picture_number = next_number_++;
        u.info.picture_tag = ++*tag_counter_;
        u.info.width = 720;
        u.info.height = 480;
        u.info.frame_rate_code = board::CodeOfFrameRate(29.97);
        u.info.aspect_code = 2;
        stats_->frames_captured.fetch_add(1, std::memory_order_relaxed);
        return Hand(u, kNoCaptions, copy, r);
      }
      // After a drain the board keeps showing its last picture, as the display would: the
      // same picture again each field period.
      if (drained_ && ready_.empty() && have_last_ && !paused_) {
        auto t = std::chrono::steady_clock::now();
        auto repeat_at = shown_at_ + RepeatInterval();
        if (t >= repeat_at) {
          int32_t s = Hand(last_, kNoCaptions, copy, r);
          if (s == 0) shown_at_ = t;
          return s;
        }
        if (t >= deadline) return DTS_STS_TIMEOUT;
        WaitingRetrieval waiting(stats_);
        lk.WaitUntil(cv_, std::min(deadline, repeat_at));
        continue;
      }
    }
    WaitingRetrieval waiting(stats_);
    if (lk.WaitUntil(cv_, deadline) == std::cv_status::timeout &&
        std::chrono::steady_clock::now() >= deadline)
      return DTS_STS_TIMEOUT;
  }
}

std::chrono::microseconds Decoder::RepeatInterval() const {
  // A board without a display to follow repeats at once.
  if (!display_cadence_) return std::chrono::microseconds(0);
  // The board's display output runs at the field rate of interlaced content (the rate its
  // code reports); progressive content below 48 frames per second goes out as two fields a
  // frame, faster content at its own rate. A rate without a code: the commonest display.
  double fields = 59.94;
  if (const double rate = board::FrameRateOfCode(last_.info.frame_rate_code); rate > 0) {
    bool interlaced = last_.info.picture_flags & DTS_PIC_FLAG_INTERLACED;
    fields = interlaced || rate >= 48 ? rate : 2 * rate;
  }
  return std::chrono::microseconds(std::llround(1e6 / fields));
}

size_t Decoder::PicturesPending() {
  krvn::LockGuard lk(mu_);
  return ready_.size() + scripted_.size();
}

size_t Decoder::LentCount() {
  krvn::LockGuard lk(mu_);
  return lent_.size();
}

int32_t Decoder::Release() {
  krvn::LockGuard lk(mu_);
  if (lent_.empty()) return 0;
  GiveBack(&lent_.front());
  // The next retrieval takes the buffer given back last: its lines are still in the cache.
  if (pool_.size() < kLendSlots)
    pool_.splice(pool_.begin(), lent_, lent_.begin());
  else
    lent_.pop_front();
  return 0;
}

}  // namespace krvn::emu
