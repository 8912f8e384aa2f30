// Plain components of the signal framework for building real chains in
// examples, tests and benchmarks: two sources that stream from a thread of
// their own (sine samples, patterned data blocks) and two sinks (one records
// everything that arrives, one only counts). None is registered on a palette;
// each has a class reference with a factory and published properties.
//
// A source answers a start request from downstream (or Start()) by sending a
// TKVStartSampleRateOperation downstream and streaming from its own thread; a
// stop request (or Stop()) ends the thread, which sends the TKVStopOperation
// downstream as its last act. Buffers are reused once nobody else holds them,
// so a warm chain in stNone allocates nothing per buffer.
//
// A stop drops the buffers that still wait in main-thread queues downstream.
// At the natural end of a stream (BufferCount reached) a source therefore
// first waits until the main thread has processed everything the stream
// queued anywhere downstream (TVNStreamOrigin), however the application drives
// its loop, so the tail of the stream is delivered; an explicit stop, or a
// stop request from downstream, does not wait and drops what waits (each
// queue counts what it dropped).
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kavrin/KVPin.h"
#include "rtl/Classes.h"
#include "vantor/VNBuffers.h"
#include "vantor/VNOperations.h"
#include "vantor/VNCommonFilter.h"
#include "vantor/VNPacer.h"
#include "vantor/VNSourcePin.h"

namespace Vantor {

// The valid ranges of the components' published properties (the tables hold
// them; setters and the form reader refuse anything else), chosen so that a
// form cannot ask for more memory than a sane machine has:
// BufferSize and BlockSize: 1..VNMaxBufferSize (2^24 samples, 128 MiB; bytes, 16 MiB);
// BufferCount and BlockCount: 0..VNMaxCount; SampleRate and BlockRate:
// TVNPacer::MinRate..MaxRate; Frequency and Amplitude: finite, at most
// VNMaxSineValue either way; KeepBuffers: 0..VNMaxKeptBuffers.
inline constexpr Integer VNMaxBufferSize = 1 << 24;
inline constexpr Integer VNMaxCount = 2147483647;
inline constexpr double VNMaxSineValue = 1e9;
inline constexpr Integer VNMaxKeptBuffers = 65536;
// A collecting sink keeps buffers of at most this many bytes in all, however
// many KeepBuffers allows: the largest buffers times the most kept would
// otherwise ask for terabytes.
inline constexpr std::size_t VNMaxKeptBytes = std::size_t{512} << 20;

// The streaming machinery the two generators share.
//
// RealTime (off by default) paces a stream by the monotonic clock at the
// signal's own rate (TVNPacer): buffer K goes out when the units of the
// buffers before it are due, and the stop goes out once the last unit is
// due, so a stream takes its signal's length in wall time. A Stop during a
// wait ends it at once. Off, a stream runs as fast as the chain takes it.
class PACKAGE TVNStreamSource : public TComponent, protected IKVPinHandler {
  DECLARE_CLASS(TVNStreamSource)
 public:
  ~TVNStreamSource() override;
  // Stops the stream and disconnects OutputPin (fatal while the caller holds
  // a lock and a stream runs: the wait would never end).
  void BeforeDestruction() override;

  TVNKVSourcePin OutputPin;
  TVNKVSourcePin* GetOutputPin() const noexcept { return const_cast<TVNKVSourcePin*>(&OutputPin); }

  // Starts the stream thread unless a stream runs. A stream that has ended,
  // by itself or by a stop, counts as ended once it begins to send its stop:
  // Start then waits for the old thread (as Stop does; on the main thread
  // pumping the loop) and starts the next stream, also from work the old
  // stream's stop posted to the main thread. From the stream thread itself
  // (a handler downstream, such as an OnStop in stNone) a Start once the
  // stream is ending by itself or by a Stop from that thread returns at once,
  // and the next stream begins when this one's thread has finished, unless a
  // Stop comes first; while the stream runs on, or once another thread has
  // stopped it, it does nothing. A chain of more than TKVPin::MaxChainDepth
  // components in a row downstream is refused with EKVPinError before
  // anything starts. Thread: any. Locks: the source's control lock; hold none
  // the ending stream needs.
  void Start();
  // Ends the stream; buffers still waiting for the main thread downstream are
  // dropped. From another thread it waits for the stream thread with
  // VNWaitForOtherThread (pumping the main loop on the main thread; inside a
  // main-thread handler it counts the handler's buffer as processed and runs
  // no other handler); from the stream thread itself (a handler downstream)
  // it only asks. Thread: any. Locks: hold none while a stream runs (raises
  // EInvalidOperation: the stream thread may need that lock to stop).
  void Stop();
  // True from Start until the stream thread has sent its stop. Thread: any.
  bool Active() const noexcept { return FActive.load(std::memory_order_acquire); }
  // The message of the exception that ended the last stream, or empty. Thread: any.
  std::string LastError() const;
  // Buffers sent by the current (or last) stream. Thread: any.
  std::int64_t BuffersSent() const noexcept { return FSent.load(std::memory_order_acquire); }
  // Whether a stream keeps the signal's own time (see above); read once per
  // stream, when it starts. Thread: any.
  bool RealTime() const noexcept { return FRealTime.load(std::memory_order_relaxed); }
  void SetRealTime(bool Value) noexcept { FRealTime.store(Value, std::memory_order_relaxed); }

 protected:
  explicit TVNStreamSource(TComponent* AOwner);
  // Derived destructors call this first, so the thread never sees a half-destroyed object.
  void StopStream() noexcept;

  // The start operation sent downstream. Stream thread.
  virtual TRef<IKVNotifyOperation> MakeStartOperation() = 0;
  // How many buffers a stream sends; 0 = endless. Read once per stream.
  virtual std::int64_t StreamLimit() const noexcept = 0;
  // Fills and submits buffer number Index; returns whether the buffer is still
  // held downstream once submitted (a main-thread queue may have it). Stream thread.
  virtual bool SendBuffer(std::int64_t Index) = 0;
  // For RealTime: the units a second the stream runs at (read once per
  // stream; the default, 0, has no rate, so a RealTime stream fails at its
  // start) and the units of the next buffer. Stream thread.
  virtual double PaceRate() const noexcept { return 0.0; }
  virtual std::int64_t PaceUnits() const noexcept { return 1; }

  void PinNotify(TKVPin* Pin, const TRef<IKVNotifyOperation>& Operation) override;
  void PinData(TKVPin*, IInterface*) override {}

 private:
  void Run(std::uint64_t Serial) noexcept;
  void StartLocked();
  void JoinLocked();
  void RestartFromStreamThread();
  void KeepError(const char* Message);

  std::recursive_mutex FControl;  // serialises Start and Stop
  std::thread FThread;
  std::atomic<std::thread::id> FThreadId{};
  std::atomic<bool> FActive{false};
  std::atomic<bool> FStopRequested{false};
  std::atomic<bool> FEnding{false};  // the stream thread is sending its stop
  // Streams are numbered from 1: the last one started (FControl) and the last
  // whose thread has finished.
  std::uint64_t FStarted = 0;
  std::atomic<std::uint64_t> FFinished{0};
  std::atomic<std::int64_t> FSent{0};
  std::atomic<bool> FRealTime{false};
  TVNPacer FPacer;  // waits of the stream thread; Stop wakes them
  // A restart asked for from inside the stream thread: that thread cannot
  // wait for itself, so a thread of its own starts the next stream. Every
  // Stop counts up FStopCount; a restart runs only if none came after it,
  // and only for a stream that no other thread has stopped (FOuterStops).
  std::atomic<std::uint64_t> FStopCount{0};
  std::atomic<std::uint64_t> FOuterStops{0};
  std::uint64_t FOuterStopsAtStart = 0;  // written before the stream's thread starts
  std::atomic<std::uint64_t> FRunning{0};  // the serial of the stream whose thread runs
  std::mutex FRestartLock;
  std::thread FRestarter;            // FRestartLock
  std::uint64_t FRestartFor = 0;     // FRestartLock: the stream that asked last
  std::uint64_t FRestartStops = 0;   // FRestartLock: FStopCount when it asked
  bool FClosing = false;             // FRestartLock: destruction has begun
  mutable std::mutex FErrorLock;
  std::string FLastError;
};

// Streams real buffers of a sine wave: sample n of the stream is
// Amplitude * sin(2 pi Frequency n / SampleRate). Published: Name, Tag,
// Frequency, Amplitude, SampleRate, BufferSize, BufferCount (0 = endless),
// RealTime (paced at SampleRate samples a second), OutputPin.
class PACKAGE TVNSineGenerator : public TVNStreamSource {
  DECLARE_CLASS(TVNSineGenerator)
 public:
  explicit TVNSineGenerator(TComponent* AOwner);
  ~TVNSineGenerator() override;

  // Properties. Thread: any; a running stream reads them per buffer
  // (BufferCount once per stream). Each setter raises EInvalidOperation for
  // a value out of the property's range (see above), naming both.
  double Frequency() const noexcept { return FFrequency.load(std::memory_order_relaxed); }
  void SetFrequency(double Value);
  double Amplitude() const noexcept { return FAmplitude.load(std::memory_order_relaxed); }
  void SetAmplitude(double Value);
  double SampleRate() const noexcept { return FSampleRate.load(std::memory_order_relaxed); }
  void SetSampleRate(double Value);
  Integer BufferSize() const noexcept { return FBufferSize.load(std::memory_order_relaxed); }
  void SetBufferSize(Integer Value);
  Integer BufferCount() const noexcept { return FBufferCount.load(std::memory_order_relaxed); }
  void SetBufferCount(Integer Value);

  // The value of sample N of a stream with these settings.
  static double SampleValue(double Amplitude, double Frequency, double SampleRate, std::int64_t N);

 protected:
  TRef<IKVNotifyOperation> MakeStartOperation() override;
  std::int64_t StreamLimit() const noexcept override { return BufferCount(); }
  bool SendBuffer(std::int64_t Index) override;
  double PaceRate() const noexcept override { return SampleRate(); }
  std::int64_t PaceUnits() const noexcept override { return BufferSize(); }

 private:
  std::atomic<double> FFrequency{440.0};
  std::atomic<double> FAmplitude{1.0};
  std::atomic<double> FSampleRate{48000.0};
  std::atomic<Integer> FBufferSize{256};
  std::atomic<Integer> FBufferCount{0};
  TRef<TVNRealBuffer> FBuffer;  // stream thread only
  std::int64_t FNextSample = 0;  // stream thread only
};

// Streams data blocks; byte K of block I is PatternByte(I, K). Published: Name,
// Tag, BlockSize, BlockCount (0 = endless), BlockRate (blocks a second when
// RealTime), RealTime, OutputPin.
class PACKAGE TVNBlockGenerator : public TVNStreamSource {
  DECLARE_CLASS(TVNBlockGenerator)
 public:
  explicit TVNBlockGenerator(TComponent* AOwner);
  ~TVNBlockGenerator() override;

  // Setters raise EInvalidOperation for a value out of range. Thread: any.
  Integer BlockSize() const noexcept { return FBlockSize.load(std::memory_order_relaxed); }
  void SetBlockSize(Integer Value);
  Integer BlockCount() const noexcept { return FBlockCount.load(std::memory_order_relaxed); }
  void SetBlockCount(Integer Value);
  // The blocks a second of a RealTime stream (read once per stream).
  double BlockRate() const noexcept { return FBlockRate.load(std::memory_order_relaxed); }
  void SetBlockRate(double Value);

  static Byte PatternByte(std::int64_t Block, std::size_t Offset) noexcept {
    return static_cast<Byte>((Block * 7 + static_cast<std::int64_t>(Offset)) & 0xFF);
  }

 protected:
  TRef<IKVNotifyOperation> MakeStartOperation() override;
  std::int64_t StreamLimit() const noexcept override { return BlockCount(); }
  bool SendBuffer(std::int64_t Index) override;
  double PaceRate() const noexcept override { return BlockRate(); }
  std::int64_t PaceUnits() const noexcept override { return 1; }

 private:
  std::atomic<Integer> FBlockSize{64};
  std::atomic<Integer> FBlockCount{0};
  std::atomic<double> FBlockRate{100.0};
  TRef<TVNBlockBuffer> FBuffer;  // stream thread only
};

// What arrived at a sink, in order.
struct TVNSinkArrival {
  TRef<IVNDataBuffer> Buffer;  // null for an operation
  std::string Operation;       // the operation's class name, empty for data
  std::thread::id Thread;
};

// Records everything that reaches its InputPin: each buffer (the reference
// itself, so upstream sources allocate afresh while it is kept), each
// operation by class name, and the arriving thread. KeepBuffers bounds the
// buffers kept (0, the default: VNMaxKeptBuffers), and VNMaxKeptBytes their
// bytes; those past either are only counted (BuffersNotKept), so an endless
// stream cannot grow the sink without bound.
// Published: Name, Tag, KeepBuffers, InputPin.
class PACKAGE TVNCollectingSink : public TComponent, protected IKVPinHandler {
  DECLARE_CLASS(TVNCollectingSink)
 public:
  explicit TVNCollectingSink(TComponent* AOwner);
  ~TVNCollectingSink() override;
  void BeforeDestruction() override;

  TKVPin InputPin;
  TKVPin* GetInputPin() const noexcept { return const_cast<TKVPin*>(&InputPin); }

  // Called for every buffer in the delivering thread, after it is recorded and
  // without the sink's lock; it may raise. Set before streaming.
  std::function<void(const TRef<IVNDataBuffer>&)> OnBuffer;

  // Snapshots. Thread: any. Locks: the sink's own, briefly.
  std::vector<TVNSinkArrival> Arrivals() const;
  std::vector<TRef<IVNDataBuffer>> Buffers() const;
  std::vector<std::string> Operations() const;
  // The buffers kept.
  std::size_t BufferCount() const;
  // The most buffers kept (0: no bound); set before streaming. Thread: any.
  Integer KeepBuffers() const noexcept { return FKeepBuffers.load(std::memory_order_relaxed); }
  void SetKeepBuffers(Integer Value);  // raises EInvalidOperation outside 0..VNMaxKeptBuffers
  // Buffers that arrived once KeepBuffers were kept. Thread: any.
  std::int64_t BuffersNotKept() const noexcept { return FNotKept.load(std::memory_order_relaxed); }
  std::size_t OperationCount(const std::string& ClassName) const;
  // Drops what was recorded.
  void Clear();

  // Waits until Predicate(this) holds or Timeout passes; on the main thread it
  // runs posted work meanwhile. Returns whether it holds. Thread: any.
  bool WaitFor(const std::function<bool(const TVNCollectingSink&)>& Predicate,
               std::chrono::milliseconds Timeout) const;
  // Waits for Count stop operations in all.
  bool WaitForStop(std::chrono::milliseconds Timeout, std::size_t Count = 1) const;
  bool WaitForBuffers(std::size_t Count, std::chrono::milliseconds Timeout) const;

  // Send an operation up the chain through InputPin. Thread: any.
  void SendStartCommand(Integer Samples, double SampleRate);
  void SendStopCommand();

 protected:
  void PinNotify(TKVPin* Pin, const TRef<IKVNotifyOperation>& Operation) override;
  void PinData(TKVPin* Pin, IInterface* Data) override;

 private:
  mutable std::mutex FLock;
  mutable std::condition_variable FChanged;
  std::vector<TVNSinkArrival> FArrivals;
  std::size_t FKept = 0;       // buffers in FArrivals
  std::size_t FKeptBytes = 0;  // their bytes
  std::atomic<Integer> FKeepBuffers{0};
  std::atomic<std::int64_t> FNotKept{0};
};

// Counts what reaches its InputPin and keeps nothing (allocation-free; for
// allocation checks and benchmarks). Published: Name, Tag, InputPin.
class PACKAGE TVNCountingSink : public TComponent, protected IKVPinHandler {
  DECLARE_CLASS(TVNCountingSink)
 public:
  explicit TVNCountingSink(TComponent* AOwner);
  ~TVNCountingSink() override;
  void BeforeDestruction() override;

  TKVPin InputPin;
  TKVPin* GetInputPin() const noexcept { return const_cast<TKVPin*>(&InputPin); }

  // Thread: any. Locks: none. A count read while deliveries run in several
  // threads is at least what every delivery that finished before the read added.
  std::int64_t Buffers() const noexcept {
    return FOwnBuffers.load(std::memory_order_acquire) + FBuffers.load(std::memory_order_acquire);
  }
  std::int64_t Bytes() const noexcept {
    return FOwnBytes.load(std::memory_order_acquire) + FBytes.load(std::memory_order_acquire);
  }
  std::int64_t Starts() const noexcept { return FStarts.load(std::memory_order_acquire); }
  std::int64_t Stops() const noexcept { return FStops.load(std::memory_order_acquire); }
  // Waits (pumping the main loop on the main thread) for Count stops in all.
  bool WaitForStop(std::chrono::milliseconds Timeout, std::int64_t Count = 1) const;

  void SendStartCommand(Integer Samples, double SampleRate);
  void SendStopCommand();

 protected:
  void PinNotify(TKVPin* Pin, const TRef<IKVNotifyOperation>& Operation) override;
  void PinData(TKVPin* Pin, IInterface* Data) override;

 private:
  // The thread that delivered first owns FOwnBuffers and FOwnBytes and
  // counts there with plain loads and stores: a delivery costs no locked
  // instruction. Deliveries from other threads add to FBuffers and FBytes.
  std::atomic<std::uint64_t> FOwner{0};  // the owner's thread id, 0: none yet
  std::atomic<std::int64_t> FOwnBuffers{0};
  std::atomic<std::int64_t> FOwnBytes{0};
  std::atomic<std::int64_t> FBuffers{0};
  std::atomic<std::int64_t> FBytes{0};
  std::atomic<std::int64_t> FStarts{0};
  std::atomic<std::int64_t> FStops{0};
};

// Puts the components above on the designer's palette, page "Vantor
// Framework" (RegisterComponents), so forms can hold them. An application
// that only loads forms registers the classes it uses with RegisterClass.
// Thread: any.
PACKAGE void RegisterFrameworkComponents();

}  // namespace Vantor

#ifndef VN_NO_USING_NAMESPACE
using namespace Vantor;
#endif
