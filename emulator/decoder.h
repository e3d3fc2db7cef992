// The board's decoder: a bounded input buffer, a worker thread that runs the decode engine,
// and a bounded ready list of pictures in display order that the retrieval calls hand out
// (frames, or one field per call), with format-change notices, pause, step, skip, drain and
// the idle frame.
//
// Every public method is called by the Dts functions on the caller's thread; all take mu_.
// Retrieve waits on cv_ without any other lock held. The worker thread owns the engine; it
// takes mu_ only to move input and pictures. Stop and the flushes bump epoch_ so a waiting
// Retrieve returns at once.
#ifndef KRVN_EMULATOR_DECODER_H_
#define KRVN_EMULATOR_DECODER_H_

#include <chrono>
#include <condition_variable>
#include <deque>
#include <list>
#include <memory>
#include <thread>
#include <vector>

#include "devicelib/krvDIL.h"
#include "emulator/control.h"
#include "emulator/delivery.h"
#include "emulator/engine.h"
#include "emulator/host.h"
#include "sync/mutex.h"

namespace krvn::emu {

class Decoder {
 public:
  // decode_threads: the most threads its engine decodes on. display_cadence: a drained board
  // repeats its last picture once per field period instead of at every retrieval.
  Decoder(SharedStats* stats, uint32_t input_capacity, bool idle_ok, uint32_t* tag_counter,
          uint32_t decode_threads = 1, bool display_cadence = false);
  ~Decoder();

  int32_t SetVideoParams(uint32_t algorithm);
  int32_t Set422Mode(uint8_t mode);
  int32_t Start();
  int32_t StartCapture(bool immediate);
  int32_t Pause();
  int32_t Resume();
  int32_t Step();
  int32_t SetRate(uint32_t rate, uint8_t direction);
  void Stop();
  int32_t Input(const uint8_t* data, uint32_t size);
  int32_t FlushInput(uint32_t mode);
  int32_t FlushCapture();
  // copy: DtsProcOutput, else DtsProcOutputNoCopy. force_notice: a scripted status 18.
  int32_t Retrieve(uint32_t timeout_ms, bool copy, bool force_notice, ProcOutRecord* record);
  int32_t Release();
  // Board buffers lent out and not yet given back.
  size_t LentCount();
  // Pictures ready or scripted that no retrieval has taken yet.
  size_t PicturesPending();
  void AddScripted(const ScriptedPicture& picture);
  bool started() const;

 private:
  // A decoded or scripted picture waiting for a retrieval, with how it is to be shown.
  struct QueuedPicture {
    std::shared_ptr<EnginePicture> picture;
    PictureInfo info{};
    int fields = 0;  // 0 frame, 2 two fields, 3 two fields and a repeated first field
    bool top_field_first = true;
    uint32_t extra_flags = 0;
    int format_change = -1;
    std::vector<uint8_t> captions;
  };
  // What one retrieval handed out (a picture, or one field of it), kept for repeats after a
  // drain.
  struct HandedOutPicture {
    std::shared_ptr<EnginePicture> picture;
    PictureInfo info{};
    int field = -1;
    bool second = false;
    uint32_t extra_flags = 0;
  };
  struct InputItem {
    std::vector<uint8_t> bytes;
    bool drain = false;
  };

  void WorkerLoop() KRVN_EXCLUDES(mu_);
  QueuedPicture FromEngine(EnginePicture&& picture) KRVN_REQUIRES(mu_);
  bool NeedsNotice(const QueuedPicture& e) const KRVN_REQUIRES(mu_);
  int32_t Hand(const HandedOutPicture& picture, const std::vector<uint8_t>& captions, bool copy,
               ProcOutRecord* record) KRVN_REQUIRES(mu_);
  // The picture's lines, with the planes of it that are lent as they stand.
  PictureView ViewOf(const HandedOutPicture& picture) const KRVN_REQUIRES(mu_);
  // How long a drained board shows its last picture before it hands it out again.
  std::chrono::microseconds RepeatInterval() const KRVN_REQUIRES(mu_);
  // Whether the board's picture buffers are all taken by ready pictures and pictures the
  // engine holds, so that the worker takes no more input. An empty ready list never is: the
  // engine gives a picture back only for more input.
  bool PictureBuffersFull() const KRVN_REQUIRES(mu_);
  void DiscardReady() KRVN_REQUIRES(mu_);
  void UpdateLevels() KRVN_REQUIRES(mu_);

  SharedStats* const stats_;
  const uint32_t input_capacity_;
  const bool idle_ok_;
  const uint32_t decode_threads_;
  const bool display_cadence_;
  // Board-wide, advanced under mu_ of the one decoder using it.
  uint32_t* const tag_counter_ KRVN_PT_GUARDED_BY(mu_);

  mutable krvn::Mutex mu_;
  std::condition_variable cv_;
  // Everything below but the engine and the worker thread is guarded by mu_.
  uint32_t algorithm_ KRVN_GUARDED_BY(mu_) = 0;
  uint8_t packing_ KRVN_GUARDED_BY(mu_) = 0;
  bool started_ KRVN_GUARDED_BY(mu_) = false;
  bool capture_ KRVN_GUARDED_BY(mu_) = false;
  bool immediate_ KRVN_GUARDED_BY(mu_) = false;
  bool paused_ KRVN_GUARDED_BY(mu_) = false;
  bool input_seen_ KRVN_GUARDED_BY(mu_) = false;
  bool drained_ KRVN_GUARDED_BY(mu_) = false;
  bool reset_engine_ KRVN_GUARDED_BY(mu_) = false;
  bool exit_ KRVN_GUARDED_BY(mu_) = false;
  int step_credit_ KRVN_GUARDED_BY(mu_) = 0;
  uint64_t epoch_ KRVN_GUARDED_BY(mu_) = 0;
  uint64_t generation_ KRVN_GUARDED_BY(mu_) = 0;
  std::chrono::steady_clock::time_point pause_start_ KRVN_GUARDED_BY(mu_);
  std::deque<InputItem> input_ KRVN_GUARDED_BY(mu_);
  size_t input_bytes_ KRVN_GUARDED_BY(mu_) = 0;
  std::deque<QueuedPicture> ready_ KRVN_GUARDED_BY(mu_);
  // Pictures of the engine not in ready_ yet: held by the engine, or decoded and waiting for a
  // place in ready_. Written by the worker.
  size_t held_ KRVN_GUARDED_BY(mu_) = 0;
  std::deque<QueuedPicture> scripted_ KRVN_GUARDED_BY(mu_);
  int cursor_ KRVN_GUARDED_BY(mu_) = 0;  // deliveries made of ready_.front()
  bool format_known_ KRVN_GUARDED_BY(mu_) = false;
  PictureInfo format_ KRVN_GUARDED_BY(mu_){};
  uint32_t next_number_ KRVN_GUARDED_BY(mu_) = 1;
  bool have_last_ KRVN_GUARDED_BY(mu_) = false;
  HandedOutPicture last_ KRVN_GUARDED_BY(mu_);
  // When last_ was handed out.
  std::chrono::steady_clock::time_point shown_at_ KRVN_GUARDED_BY(mu_);
  std::shared_ptr<EnginePicture> idle_ KRVN_GUARDED_BY(mu_);
  // Buffers lent to the host, oldest first, and buffers given back for the next loan.
  std::list<BoardBuffer> lent_ KRVN_GUARDED_BY(mu_);
  std::list<BoardBuffer> pool_ KRVN_GUARDED_BY(mu_);
  std::unique_ptr<DecodeEngine> engine_;  // used by the worker only while it runs
  std::thread worker_;
};

}  // namespace krvn::emu

#endif  // KRVN_EMULATOR_DECODER_H_
