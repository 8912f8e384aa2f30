// Audio devices as chain ends, through a JACK server (jackd, or PipeWire's
// JACK service): TMVAudioOutput plays what reaches its InputPin,
// TMVAudioInput captures and streams it downstream as a chain source.
//
// Two threads meet in each: the stream thread that delivers or sends buffers,
// and the server's real-time thread that calls the device callback once a
// period. The callback never locks, allocates or waits: the two share a
// bounded lock-free single-producer single-consumer ring of float samples,
// sized from FramesPerPeriod (three periods, at least three server periods).
// - Output: a delivering thread that is ahead of the device waits for room
//   (back-pressure; memory never grows); a callback that finds too little
//   plays silence for the rest and counts an underrun.
// - Input: the callback writes what it captures; when the stream thread is
//   behind and the ring is full, the rest of that period is dropped and an
//   overrun counted.
//
// Devices: a device is a client of the server with ports ("system" for the
// sound card). Device "" is the system default (the physical ports), a number
// is an index in ListAudioDevices, anything else a device name. The
// components open the device at the start of the stream and close it at the
// stop; they never start a server: with none running the start raises
// EMVAudioDeviceError naming the server, within the library's connect time.
//
// Formats: the server runs in 32-bit float at one rate. 8/16/24/32-bit
// integer and float streams are converted. A stream at another rate is
// refused (no resampling). Channels: with FormatMismatch fmConvert a mono
// stream feeds every port, other streams go channel to port with the rest
// silent or dropped, and ports are connected round the device's ports; with
// fmRefuse any difference in channels raises at the start, naming the device
// and the format.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "merovin/MVCommonFilter.h"
#include "rtl/ThreadSafety.h"

namespace Merovin {

// No server, no such device, a format the device cannot take, or a server that
// went away. The message names the component, the server and the device.
class PACKAGE EMVAudioDeviceError : public Exception {
 public:
  using Exception::Exception;
  ~EMVAudioDeviceError() override;
};

// What a start does with a stream whose channels the device does not have.
enum class TMVFormatMismatch : std::uint8_t { fmConvert, fmRefuse };
PACKAGE const TTypeInfo& TypeInfoTMVFormatMismatch() noexcept;

// The samples a capture stream carries.
enum class TMVSampleFormat : std::uint8_t { sfFloat32, sfInt16, sfInt24, sfInt32 };
PACKAGE const TTypeInfo& TypeInfoTMVSampleFormat() noexcept;

struct TMVAudioDeviceInfo {
  Integer Index;
  std::string Name;
  Cardinal SampleRate;        // the server's
  Integer PeriodFrames;       // the server's
  Integer PlaybackChannels;   // ports that take audio
  Integer CaptureChannels;    // ports that give audio
  bool Physical;              // ports of the hardware (or the server's backend)
};

// The devices of a server ("" the default one), physical first. Raises
// EMVAudioDeviceError naming the server when none runs. Thread: any.
PACKAGE std::vector<TMVAudioDeviceInfo> ListAudioDevices(const std::string& Server = {});

// How long the device callback took, over the periods since the start.
struct TMVCallbackTimes {
  std::int64_t Periods = 0;
  double MedianMicros = 0;
  double P99Micros = 0;
  double MaxMicros = 0;
};

// What the output and the input share: the device, its settings, counters.
// Properties are read at the start; set them before it. Thread: any. Locks:
// the component's own (never held while anything is sent).
class PACKAGE TMVAudioDevice : public TMVCommonFilter {
  DECLARE_CLASS(TMVAudioDevice)
 public:
  explicit TMVAudioDevice(TComponent* AOwner);
  ~TMVAudioDevice() override;

  // The JACK server's name ("": JACK_DEFAULT_SERVER, else "default").
  std::string Server() const;
  void SetServer(const std::string& Value);
  // "" the system default, a number the index of ListAudioDevices, else a name.
  std::string Device() const;
  void SetDevice(const std::string& Value);
  // 0: the server's rate; otherwise the rate the stream must have.
  Integer SampleRate() const noexcept { return FSampleRate.load(std::memory_order_relaxed); }
  void SetSampleRate(Integer Value);
  // Ports. Output: 0 takes the stream's channels. Input: the stream's channels.
  Integer Channels() const noexcept { return FChannels.load(std::memory_order_relaxed); }
  void SetChannels(Integer Value);
  // The latency the ring adds, in frames per period (16 to 8192).
  Integer FramesPerPeriod() const noexcept { return FFramesPerPeriod.load(std::memory_order_relaxed); }
  void SetFramesPerPeriod(Integer Value);
  TMVFormatMismatch FormatMismatch() const noexcept { return FFormatMismatch.load(std::memory_order_relaxed); }
  void SetFormatMismatch(TMVFormatMismatch Value) noexcept { FFormatMismatch.store(Value, std::memory_order_relaxed); }
  // False: the ports are left unconnected (the application connects them).
  bool AutoConnect() const noexcept { return FAutoConnect.load(std::memory_order_relaxed); }
  void SetAutoConnect(bool Value) noexcept { FAutoConnect.store(Value, std::memory_order_relaxed); }

  // Counters since the last start. Thread: any. Locks: none.
  std::int64_t Periods() const noexcept { return FPeriods.load(std::memory_order_relaxed); }
  std::int64_t Underruns() const noexcept { return FUnderruns.load(std::memory_order_relaxed); }
  std::int64_t Overruns() const noexcept { return FOverruns.load(std::memory_order_relaxed); }
  // Output: frames the device has played of the stream; input: frames captured.
  std::int64_t Frames() const noexcept { return FFrames.load(std::memory_order_relaxed); }
  // The server's frame time of the first period that played or captured
  // stream frames (-1 before). The difference of an output's and an input's
  // is the round trip between them, in frames.
  std::int64_t FirstFrameTime() const noexcept { return FFirstFrameTime.load(std::memory_order_relaxed); }
  // The latency the server reports for the ports (max over them, frames), and
  // what the ring can add on top. 0 while the device is closed.
  Integer DeviceLatency() const;
  Integer BufferLatency() const;
  TMVCallbackTimes CallbackTimes() const;

  // While the device is open: the server's rate and period, the client's
  // name and its ports ("client:port"). Thread: any. Locks: the component's.
  bool DeviceOpen() const;
  Cardinal DeviceSampleRate() const;
  std::string ClientName() const;
  std::vector<std::string> PortNames() const;
  // The failure of the last start or stream ("" if none). Thread: any.
  std::string LastError() const;

 protected:
  struct TBackend;
  // Opens the client, its Channels ports, connects them and activates it;
  // Output says which way. Raises EMVAudioDeviceError. Thread: a stream
  // thread. Locks: FLock (held by the caller).
  void OpenDevice(bool Output, Word Channels) VN_REQUIRES(FLock);
  // Stops the callbacks and closes the client. Locks: FLock.
  void CloseDevice() VN_REQUIRES(FLock);
  void ResetCounters() noexcept;
  void SetLastError(const std::string& Message);
  std::string Who() const;

  // The device callbacks (MVAudioDevice.cpp) and what they reach without a lock.
  friend struct TDeviceCallbacks;
  void RecordCallbackTime(std::int64_t Nanos) noexcept;

  mutable System::TMutex FLock;
  std::unique_ptr<TBackend> FBackend VN_GUARDED_BY(FLock);
  std::string FLastError VN_GUARDED_BY(FLock);
  // Set by the server's shutdown notice; what the stream threads check.
  std::atomic<bool> FServerGone{false};
  // The output counts underruns only between the first data and the stop.
  std::atomic<bool> FPlaying{false};
  std::atomic<bool> FDraining{false};

 private:
  std::string FServer VN_GUARDED_BY(FLock);
  std::string FDevice VN_GUARDED_BY(FLock);
  std::atomic<Integer> FSampleRate{0};
  std::atomic<Integer> FChannels{0};
  std::atomic<Integer> FFramesPerPeriod{256};
  std::atomic<TMVFormatMismatch> FFormatMismatch{TMVFormatMismatch::fmConvert};
  std::atomic<bool> FAutoConnect{true};

 protected:
  std::atomic<std::int64_t> FPeriods{0};
  std::atomic<std::int64_t> FUnderruns{0};
  std::atomic<std::int64_t> FOverruns{0};
  std::atomic<std::int64_t> FFrames{0};
  std::atomic<std::int64_t> FFirstFrameTime{-1};
  // Callback durations: buckets of 250 ns, the last one for anything longer.
  static constexpr std::size_t TimeBuckets = 4096;
  std::unique_ptr<std::atomic<std::uint32_t>[]> FTimes;
  std::atomic<std::int64_t> FMaxNanos{0};
};

// The thread a source streams from (internal).
class TMVStreamThread;

// Plays the stream that reaches InputPin. The start-wave operation opens the
// device (raising EMVAudioDeviceError into the delivering thread, nothing
// played), buffers are converted and handed to the callback, the stop plays
// what is left and closes the device. Buffers pass on as copies when
// OutputPin is connected, so the output can tap a chain.
class PACKAGE TMVAudioOutput : public TMVAudioDevice {
  DECLARE_CLASS(TMVAudioOutput)
 public:
  explicit TMVAudioOutput(TComponent* AOwner);
  // Stops playing without waiting for the device (fatal while the caller
  // holds a lock a delivery may need).
  ~TMVAudioOutput() override;
  void BeforeDestruction() override;

  // Thread: the delivering thread. Locks: the component's, not while the
  // operation is passed on.
  void Reset(TKVStartWaveOperation* Operation) override;
  // Plays out what the ring holds (at most its length plus a second), then
  // closes the device. Thread and locks: as Reset (InputPin's, by the base).
  void Stop() override;
  // Frames dropped because the device had gone or stalled for two seconds.
  std::int64_t FramesDropped() const noexcept { return FDropped.load(std::memory_order_relaxed); }

 protected:
  // Converts InBuffer and waits for room in the ring (back-pressure). Raises
  // EMVAudioDeviceError for a buffer in another format than the start's.
  void InternalOperation(TRef<IMVAudioBuffer> InBuffer, TRef<IMVAudioBuffer>& OutBuffer,
                         bool Discontinuity, bool& SendOutputData) override;

 private:
  void Abandon();
  std::atomic<bool> FAbandon{false};
  std::atomic<std::int64_t> FDropped{0};
  TWaveFormatEx FFormat VN_GUARDED_BY(FLock){};
  std::vector<float> FScratch;  // the delivering thread's
};

// Captures from the device and sends it downstream from a thread of its own:
// a TKVStartWaveOperation in SampleFormat at the server's rate, then buffers
// of FramesPerPeriod frames, then a stop. Like the wave-file reader it starts
// by Start or by a start request from downstream, and a stop request or Stop
// ends it; a server that goes away ends the stream too, with LastError.
class PACKAGE TMVAudioInput : public TMVAudioDevice {
  DECLARE_CLASS(TMVAudioInput)
 public:
  explicit TMVAudioInput(TComponent* AOwner);
  // Stops a running stream first (fatal while the caller holds a lock).
  ~TMVAudioInput() override;
  void BeforeDestruction() override;

  TMVSampleFormat SampleFormat() const noexcept { return FSampleFormat.load(std::memory_order_relaxed); }
  void SetSampleFormat(TMVSampleFormat Value) noexcept { FSampleFormat.store(Value, std::memory_order_relaxed); }

  // Called in the capture thread before the start goes downstream, and after
  // the stop has. Set before Start.
  TEventField<TNotifyEvent> OnStart;
  TEventField<TNotifyEvent> OnStop;

  // Opens the device and starts the capture thread; does nothing while a
  // stream runs. Raises EMVAudioDeviceError (no server, no device, a rate or
  // channel count the device cannot give); nothing is sent then.
  // Thread: any. Locks: the component's, not while anything is sent.
  void Start();
  // Ends the stream and waits for the capture thread (on the main thread it
  // runs posted work meanwhile); from the capture thread (a handler
  // downstream) it only asks. Thread: any. Locks: hold none while running.
  void Stop() override;
  bool Running() const noexcept;

 protected:
  void SourceDispatch(TKVPin* Sender, const TGUID& IID, const TRef<IKVNotifyOperation>& Operation,
                      TKVNotifyState& State) override;

 private:
  // Opens the device and returns the capture format. Locks: the capture
  // thread's start lock (held by Start), then the component's.
  TWaveFormatEx OpenCapture();
  void Run(TWaveFormatEx Format);

  std::atomic<TMVSampleFormat> FSampleFormat{TMVSampleFormat::sfFloat32};
  // The capture thread, its start and its stop.
  std::unique_ptr<TMVStreamThread> FStream;
};

// Puts the output and the input on the palette, page "Merovin Framework".
// Thread: any.
PACKAGE void RegisterAudioDeviceComponents();

}  // namespace Merovin

#ifndef VN_NO_USING_NAMESPACE
using namespace Merovin;
#endif
