#include "merovin/MVAudioDevice.h"

#include <time.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <exception>
#include <utility>

#include "merovin/MVSampleCodec.h"
#include "merovin/internal/MVAudioRing.h"
#include "merovin/internal/MVJackBackend.h"
#include "merovin/internal/MVStreamThread.h"
#include "vantor/VNBufferQueue.h"
#include "vantor/VNCommonFilter.h"
#include "vantor/internal/VNFilterGate.h"
#include "vcl/Forms.h"

namespace Merovin {

EMVAudioDeviceError::~EMVAudioDeviceError() = default;

using Detail::TJackClient;
using Detail::TJackDevice;
using Detail::TMVAudioRing;

namespace {

// The port buffers live in the server's shared memory; the server hands one
// from the client that writes it to the clients that read it and orders them
// with its own futexes, which ThreadSanitizer cannot see (and while a
// connection is being made it may run them side by side for a cycle). So
// under TSan the callback's accesses to port buffers, and only those, are
// not tracked; its accesses to the ring and the counters still are.
#if defined(__SANITIZE_THREAD__)
#define VN_TSAN_DEVICE 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VN_TSAN_DEVICE 1
#endif
#endif
#ifdef VN_TSAN_DEVICE
extern "C" void AnnotateIgnoreReadsBegin(const char* File, int Line);
extern "C" void AnnotateIgnoreReadsEnd(const char* File, int Line);
extern "C" void AnnotateIgnoreWritesBegin(const char* File, int Line);
extern "C" void AnnotateIgnoreWritesEnd(const char* File, int Line);
inline void PortWritesBegin() noexcept { AnnotateIgnoreWritesBegin(__FILE__, __LINE__); }
inline void PortWritesEnd() noexcept { AnnotateIgnoreWritesEnd(__FILE__, __LINE__); }
inline void PortReadsBegin() noexcept { AnnotateIgnoreReadsBegin(__FILE__, __LINE__); }
inline void PortReadsEnd() noexcept { AnnotateIgnoreReadsEnd(__FILE__, __LINE__); }
#else
inline void PortWritesBegin() noexcept {}
inline void PortWritesEnd() noexcept {}
inline void PortReadsBegin() noexcept {}
inline void PortReadsEnd() noexcept {}
#endif

constexpr Integer MaxChannels = 64;
constexpr Integer MinPeriod = 16;
constexpr Integer MaxPeriod = 8192;
// How many periods of FramesPerPeriod the ring holds.
constexpr std::size_t RingPeriods = 3;
// How long a stream thread waits in one sleep before it checks its flags again.
constexpr auto Nap = std::chrono::milliseconds(20);
// An output whose callback has taken nothing for this long has stalled.
constexpr auto StallLimit = std::chrono::seconds(2);

std::int64_t NowNanos() noexcept {
  timespec T{};
  clock_gettime(CLOCK_MONOTONIC, &T);
  return static_cast<std::int64_t>(T.tv_sec) * 1000000000 + T.tv_nsec;
}

std::string FormatText(const TWaveFormatEx& F) {
  const bool Float = F.wFormatTag == WAVE_FORMAT_IEEE_FLOAT;
  return std::to_string(F.wBitsPerSample) + (Float ? "-bit float, " : "-bit integer, ") +
         std::to_string(F.nChannels) + (F.nChannels == 1 ? " channel at " : " channels at ") +
         std::to_string(F.nSamplesPerSec) + " Hz";
}

bool Playable(const TWaveFormatEx& F) noexcept {
  if (F.wFormatTag == WAVE_FORMAT_IEEE_FLOAT) return F.wBitsPerSample == 32;
  return F.wFormatTag == WAVE_FORMAT_PCM &&
         (F.wBitsPerSample == 8 || F.wBitsPerSample == 16 || F.wBitsPerSample == 24 ||
          F.wBitsPerSample == 32);
}

TWaveFormatEx CaptureFormat(TMVSampleFormat S, Word Channels, Cardinal Rate) noexcept {
  switch (S) {
    case TMVSampleFormat::sfInt16: return MakeWaveFormat(WAVE_FORMAT_PCM, Channels, Rate, 16);
    case TMVSampleFormat::sfInt24: return MakeWaveFormat(WAVE_FORMAT_PCM, Channels, Rate, 24);
    case TMVSampleFormat::sfInt32: return MakeWaveFormat(WAVE_FORMAT_PCM, Channels, Rate, 32);
    case TMVSampleFormat::sfFloat32: break;
  }
  return MakeWaveFormat(WAVE_FORMAT_IEEE_FLOAT, Channels, Rate, 32);
}

}  // namespace

// The server calls these (MVAudioDevice.h's friend).
struct TDeviceCallbacks {
  static void Shutdown(jack_status_t Code, const char* Reason, void* Arg) noexcept;
  static int Process(jack_nframes_t Frames, void* Arg) noexcept;
};

// What an open device is made of. The callbacks reach it through their
// argument; it outlives the client (the client is closed first).
struct TMVAudioDevice::TBackend {
  TBackend(TMVAudioDevice* AOwner, std::size_t RingSamples) : Owner(AOwner), Ring(RingSamples) {}
  ~TBackend() { Client.reset(); }  // no callback runs once this returns

  TMVAudioDevice* Owner;
  TMVAudioRing Ring;
  std::unique_ptr<TJackClient> Client;
  // What the callback uses of Client: set before activation, never changed.
  jack_client_t* Handle = nullptr;
  std::array<jack_port_t*, MaxChannels> Ports{};
  std::size_t Channels = 0;
  bool Output = false;
  std::uint32_t Rate = 0;
  std::string DeviceName;
  // The server's reason for going away, written once by Shutdown.
  std::array<char, 256> GoneReason{};
};

const TTypeInfo& TypeInfoTMVFormatMismatch() noexcept {
  static const char* const Names[] = {"fmConvert", "fmRefuse"};
  static const TTypeInfo Info{TTypeKind::tkEnumeration, "TMVFormatMismatch", 1, Names};
  return Info;
}

const TTypeInfo& TypeInfoTMVSampleFormat() noexcept {
  static const char* const Names[] = {"sfFloat32", "sfInt16", "sfInt24", "sfInt32"};
  static const TTypeInfo Info{TTypeKind::tkEnumeration, "TMVSampleFormat", 1, Names};
  return Info;
}

std::vector<TMVAudioDeviceInfo> ListAudioDevices(const std::string& Server) {
  const TJackClient Client("audio devices", Server, "vn-device-list");
  std::vector<TMVAudioDeviceInfo> List;
  Integer Index = 0;
  for (const TJackDevice& D : Client.Devices())
    List.push_back({Index++, D.Name, Client.SampleRate(), static_cast<Integer>(Client.PeriodFrames()),
                    static_cast<Integer>(D.PlaybackPorts.size()),
                    static_cast<Integer>(D.CapturePorts.size()), D.Physical});
  return List;
}

// ---------------------------------------------------------------------------
// What the output and the input share

const TMetaClass* TMVAudioDevice::StaticClass() noexcept {
  static const TPropInfo Props[] = {
      MakeProp<&TMVAudioDevice::Server, &TMVAudioDevice::SetServer>("Server", TypeInfoString(),
                                                                     "SetServer")
          .Described("the JACK server; empty: $JACK_DEFAULT_SERVER, else 'default'"),
      MakeProp<&TMVAudioDevice::Device, &TMVAudioDevice::SetDevice>("Device", TypeInfoString(),
                                                                     "SetDevice")
          .Described("the device: empty for the system default, a number for its index, or its name"),
      MakeProp<&TMVAudioDevice::SampleRate, &TMVAudioDevice::SetSampleRate>(
          "SampleRate", TypeInfoInteger(), "SetSampleRate")
          .Ranged(0, 768000)
          .Described("the rate the stream must have; 0: the server's"),
      MakeProp<&TMVAudioDevice::Channels, &TMVAudioDevice::SetChannels>(
          "Channels", TypeInfoInteger(), "SetChannels")
          .Ranged(0, MaxChannels)
          .Described("ports; 0: the stream's channels (output) or the device's (input)"),
      MakeProp<&TMVAudioDevice::FramesPerPeriod, &TMVAudioDevice::SetFramesPerPeriod>(
          "FramesPerPeriod", TypeInfoInteger(), "SetFramesPerPeriod")
          .Ranged(MinPeriod, MaxPeriod)
          .Described("the latency of the hand-over to the device: frames per period, three periods"),
      MakeProp<&TMVAudioDevice::FormatMismatch, &TMVAudioDevice::SetFormatMismatch>(
          "FormatMismatch", TypeInfoTMVFormatMismatch(), "SetFormatMismatch")
          .Described("a channel count the device lacks: fmConvert maps the channels, fmRefuse raises"),
      MakeProp<&TMVAudioDevice::AutoConnect, &TMVAudioDevice::SetAutoConnect>(
          "AutoConnect", TypeInfoBoolean(), "SetAutoConnect")
          .Described("connects the ports to the device's at the start; False leaves that to you"),
  };
  // Not on the palette: only its two kinds are made.
  static const TMetaClass Class("TMVAudioDevice", TMVCommonFilter::StaticClass(), nullptr, Props);
  return &Class;
}

TMVAudioDevice::TMVAudioDevice(TComponent* AOwner)
    : TMVCommonFilter(AOwner), FTimes(new std::atomic<std::uint32_t>[TimeBuckets]()) {}

TMVAudioDevice::~TMVAudioDevice() {
  System::TMutexLock L(FLock);
  FBackend.reset();
}

std::string TMVAudioDevice::Server() const {
  System::TMutexLock L(FLock);
  return FServer;
}
void TMVAudioDevice::SetServer(const std::string& Value) {
  System::TMutexLock L(FLock);
  FServer = Value;
}
std::string TMVAudioDevice::Device() const {
  System::TMutexLock L(FLock);
  return FDevice;
}
void TMVAudioDevice::SetDevice(const std::string& Value) {
  System::TMutexLock L(FLock);
  FDevice = Value;
}

void TMVAudioDevice::SetSampleRate(Integer Value) {
  CheckPropRange(*this, "SampleRate", Value);
  FSampleRate.store(Value, std::memory_order_relaxed);
}

void TMVAudioDevice::SetChannels(Integer Value) {
  CheckPropRange(*this, "Channels", Value);
  FChannels.store(Value, std::memory_order_relaxed);
}

void TMVAudioDevice::SetFramesPerPeriod(Integer Value) {
  CheckPropRange(*this, "FramesPerPeriod", Value);
  FFramesPerPeriod.store(Value, std::memory_order_relaxed);
}

std::string TMVAudioDevice::Who() const { return std::string(ClassName()) + " '" + Name() + "'"; }

std::string TMVAudioDevice::LastError() const {
  System::TMutexLock L(FLock);
  return FLastError;
}

void TMVAudioDevice::SetLastError(const std::string& Message) {
  System::TMutexLock L(FLock);
  FLastError = Message;
}

bool TMVAudioDevice::DeviceOpen() const {
  System::TMutexLock L(FLock);
  return FBackend != nullptr;
}

Cardinal TMVAudioDevice::DeviceSampleRate() const {
  System::TMutexLock L(FLock);
  return FBackend ? FBackend->Rate : 0;
}

std::string TMVAudioDevice::ClientName() const {
  System::TMutexLock L(FLock);
  return FBackend ? FBackend->Client->Name() : std::string();
}

std::vector<std::string> TMVAudioDevice::PortNames() const {
  System::TMutexLock L(FLock);
  std::vector<std::string> Names;
  if (FBackend)
    for (std::size_t C = 0; C < FBackend->Channels; ++C) Names.emplace_back(jack_port_name(FBackend->Ports[C]));
  return Names;
}

Integer TMVAudioDevice::DeviceLatency() const {
  System::TMutexLock L(FLock);
  if (!FBackend) return 0;
  jack_nframes_t Most = 0;
  for (std::size_t C = 0; C < FBackend->Channels; ++C) {
    jack_latency_range_t Range{};
    jack_port_get_latency_range(FBackend->Ports[C],
                                FBackend->Output ? JackPlaybackLatency : JackCaptureLatency, &Range);
    Most = std::max(Most, Range.max);
  }
  return static_cast<Integer>(Most);
}

Integer TMVAudioDevice::BufferLatency() const {
  System::TMutexLock L(FLock);
  return FBackend ? static_cast<Integer>(FBackend->Ring.Capacity() / FBackend->Channels) : 0;
}

void TMVAudioDevice::ResetCounters() noexcept {
  FPeriods.store(0, std::memory_order_relaxed);
  FUnderruns.store(0, std::memory_order_relaxed);
  FOverruns.store(0, std::memory_order_relaxed);
  FFrames.store(0, std::memory_order_relaxed);
  FFirstFrameTime.store(-1, std::memory_order_relaxed);
  FMaxNanos.store(0, std::memory_order_relaxed);
  for (std::size_t I = 0; I < TimeBuckets; ++I) FTimes[I].store(0, std::memory_order_relaxed);
}

void TMVAudioDevice::RecordCallbackTime(std::int64_t Nanos) noexcept {
  const auto Bucket = std::min<std::size_t>(static_cast<std::size_t>(std::max<std::int64_t>(Nanos, 0) / 250),
                                            TimeBuckets - 1);
  FTimes[Bucket].fetch_add(1, std::memory_order_relaxed);
  if (Nanos > FMaxNanos.load(std::memory_order_relaxed)) FMaxNanos.store(Nanos, std::memory_order_relaxed);
}

TMVCallbackTimes TMVAudioDevice::CallbackTimes() const {
  TMVCallbackTimes T;
  std::vector<std::uint32_t> Counts(TimeBuckets);
  for (std::size_t I = 0; I < TimeBuckets; ++I) {
    Counts[I] = FTimes[I].load(std::memory_order_relaxed);
    T.Periods += Counts[I];
  }
  auto Quantile = [&](double Q) {
    const auto Rank = static_cast<std::int64_t>(Q * static_cast<double>(T.Periods - 1));
    std::int64_t Seen = 0;
    for (std::size_t I = 0; I < TimeBuckets; ++I) {
      Seen += Counts[I];
      if (Seen > Rank) return (static_cast<double>(I) + 0.5) * 0.25;  // the bucket's middle, in us
    }
    return 0.0;
  };
  if (T.Periods > 0) {
    T.MedianMicros = Quantile(0.5);
    T.P99Micros = Quantile(0.99);
  }
  T.MaxMicros = static_cast<double>(FMaxNanos.load(std::memory_order_relaxed)) / 1000.0;
  return T;
}

void TMVAudioDevice::OpenDevice(bool Output, Word Channels) {
  const std::string Me = Who();
  std::string ClientName = Name().empty() ? ClassName() : Name();
  std::replace(ClientName.begin(), ClientName.end(), ':', '_');
  ClientName.resize(std::min<std::size_t>(ClientName.size(), static_cast<std::size_t>(jack_client_name_size() - 8)));
  auto Client = std::make_unique<TJackClient>(Me, FServer, ClientName);
  const Cardinal Rate = Client->SampleRate();
  const Integer Wanted = SampleRate();
  if (Wanted != 0 && static_cast<Cardinal>(Wanted) != Rate)
    throw EMVAudioDeviceError(Me + ": JACK server '" + Client->Server() + "' runs at " +
                              std::to_string(Rate) + " Hz, not the " + std::to_string(Wanted) +
                              " Hz asked for (the device components do not resample)");
  const bool Refuse = FormatMismatch() == TMVFormatMismatch::fmRefuse;
  TJackDevice Dev;
  std::vector<std::string> DevicePorts;
  if (AutoConnect()) {
    Dev = Client->FindDevice(Me, FDevice);
    DevicePorts = Output ? Dev.PlaybackPorts : Dev.CapturePorts;
    if (DevicePorts.empty())
      throw EMVAudioDeviceError(Me + ": device '" + Dev.Name + "' on JACK server '" + Client->Server() +
                                "' has no " + (Output ? "playback" : "capture") + " ports");
    if (Channels == 0) Channels = static_cast<Word>(std::min<std::size_t>(DevicePorts.size(), MaxChannels));
    if (Refuse && DevicePorts.size() != Channels)
      throw EMVAudioDeviceError(Me + ": device '" + Dev.Name + "' on JACK server '" + Client->Server() +
                                "' has " + std::to_string(DevicePorts.size()) + " " +
                                (Output ? "playback" : "capture") + " ports, not " +
                                std::to_string(Channels) + " (FormatMismatch is fmRefuse)");
  }
  if (Channels == 0) Channels = 2;
  const std::size_t Period = std::max<std::size_t>(static_cast<std::size_t>(FramesPerPeriod()), Client->PeriodFrames());
  auto B = std::make_unique<TBackend>(this, RingPeriods * Period * Channels);
  B->Output = Output;
  B->Channels = Channels;
  B->Rate = Rate;
  B->DeviceName = Dev.Name;
  for (std::size_t C = 0; C < Channels; ++C) {
    const std::string Port = (Output ? "out_" : "in_") + std::to_string(C + 1);
    B->Ports[C] = jack_port_register(Client->Get(), Port.c_str(), JACK_DEFAULT_AUDIO_TYPE,
                                     Output ? JackPortIsOutput : JackPortIsInput, 0);
    if (B->Ports[C] == nullptr)
      throw EMVAudioDeviceError(Me + ": JACK server '" + Client->Server() + "' refused port " + Port);
  }
  jack_set_process_callback(Client->Get(), &TDeviceCallbacks::Process, B.get());
  jack_on_info_shutdown(Client->Get(), &TDeviceCallbacks::Shutdown, B.get());
  FServerGone.store(false, std::memory_order_relaxed);
  B->Handle = Client->Get();
  B->Client = std::move(Client);
  if (jack_activate(B->Client->Get()) != 0)
    throw EMVAudioDeviceError(Me + ": JACK server '" + B->Client->Server() + "' cannot activate the client");
  for (std::size_t C = 0; C < Channels && !DevicePorts.empty(); ++C) {
    const std::string Ours = jack_port_name(B->Ports[C]);
    const std::string& Theirs = DevicePorts[C % DevicePorts.size()];
    if (Output)
      B->Client->Connect(Me, Ours, Theirs);
    else
      B->Client->Connect(Me, Theirs, Ours);
  }
  // A device with more ports than the stream has channels: the rest stay quiet.
  FBackend = std::move(B);
}

void TMVAudioDevice::CloseDevice() {
  FBackend.reset();
}

void TDeviceCallbacks::Shutdown(jack_status_t /*Code*/, const char* Reason, void* Arg) noexcept {
  auto* B = static_cast<TMVAudioDevice::TBackend*>(Arg);
  if (Reason != nullptr) std::strncpy(B->GoneReason.data(), Reason, B->GoneReason.size() - 1);
  B->Owner->FServerGone.store(true, std::memory_order_release);
  B->Ring.Wake();
}

// The device callback: the server's real-time thread, once a period. It
// touches only atomics, the ring and the ports' buffers.
int TDeviceCallbacks::Process(jack_nframes_t Frames, void* Arg) noexcept {
  Detail::GInDeviceCallback = true;
  const std::int64_t Began = NowNanos();
  auto* B = static_cast<TMVAudioDevice::TBackend*>(Arg);
  TMVAudioDevice* D = B->Owner;
  const std::size_t Ch = B->Channels;
  std::array<float*, MaxChannels> Buf{};
  for (std::size_t C = 0; C < Ch; ++C) Buf[C] = static_cast<float*>(jack_port_get_buffer(B->Ports[C], Frames));
  std::size_t Moved = 0;
  if (B->Output) {
    const TMVAudioRing::TPieces P = B->Ring.Peek(Frames * Ch);
    Moved = P.Size() / Ch;
    PortWritesBegin();
    for (std::size_t F = 0; F < Moved; ++F)
      for (std::size_t C = 0; C < Ch; ++C) Buf[C][F] = P[F * Ch + C];
    for (std::size_t C = 0; C < Ch; ++C) std::fill(Buf[C] + Moved, Buf[C] + Frames, 0.0f);
    PortWritesEnd();
    if (Moved > 0) {
      B->Ring.Consume(Moved * Ch);
      B->Ring.Wake();
    }
    if (Moved < Frames && D->FPlaying.load(std::memory_order_relaxed) &&
        !D->FDraining.load(std::memory_order_relaxed))
      D->FUnderruns.fetch_add(1, std::memory_order_relaxed);
  } else {
    const TMVAudioRing::TRoom R = B->Ring.Room(Frames * Ch);
    Moved = R.Size() / Ch;
    PortReadsBegin();
    for (std::size_t F = 0; F < Moved; ++F)
      for (std::size_t C = 0; C < Ch; ++C) R[F * Ch + C] = Buf[C][F];
    PortReadsEnd();
    B->Ring.Commit(Moved * Ch);
    B->Ring.Wake();
    if (Moved < Frames) D->FOverruns.fetch_add(1, std::memory_order_relaxed);
  }
  if (Moved > 0) {
    if (D->FFirstFrameTime.load(std::memory_order_relaxed) < 0)
      D->FFirstFrameTime.store(jack_last_frame_time(B->Handle), std::memory_order_relaxed);
    D->FFrames.fetch_add(static_cast<std::int64_t>(Moved), std::memory_order_relaxed);
  }
  D->FPeriods.fetch_add(1, std::memory_order_relaxed);
  D->RecordCallbackTime(NowNanos() - Began);
  Detail::GInDeviceCallback = false;
  return 0;
}

// ---------------------------------------------------------------------------
// Output

const TMetaClass* TMVAudioOutput::StaticClass() noexcept {
  static const TMetaClass Class("TMVAudioOutput", TMVAudioDevice::StaticClass(),
                                &TMetaClass::Factory<TMVAudioOutput>);
  return &Class;
}

TMVAudioOutput::TMVAudioOutput(TComponent* AOwner) : TMVAudioDevice(AOwner) {}

TMVAudioOutput::~TMVAudioOutput() {
  Abandon();
  CloseForDestruction();
  System::TMutexLock L(FLock);
  CloseDevice();
}

void TMVAudioOutput::BeforeDestruction() {
  // A delivery waiting for room gives up, so closing the input pin (which
  // waits for deliveries to leave) never waits on a device that is gone.
  Abandon();
  TMVAudioDevice::BeforeDestruction();
  System::TMutexLock L(FLock);
  CloseDevice();
}

void TMVAudioOutput::Abandon() {
  FAbandon.store(true, std::memory_order_release);
  System::TMutexLock L(FLock);
  if (FBackend) FBackend->Ring.Wake();
}

void TMVAudioOutput::Reset(TKVStartWaveOperation* Operation) {
  TWaveFormatEx Format = *Operation->WaveFormat();
  if (const TWaveFormatExtensible* X = Operation->Extensible()) Format.wFormatTag = SampleFormatTag(*X);
  try {
    if (!Playable(Format) || Format.nChannels == 0)
      throw EMVAudioDeviceError(Who() + ": cannot play format tag " +
                                std::to_string(Operation->WaveFormat()->wFormatTag) + ", " +
                                FormatText(Format) +
                                " (it plays 8/16/24/32-bit integer PCM and 32-bit float)");
    const Integer Ports = Channels();
    if (FormatMismatch() == TMVFormatMismatch::fmRefuse && Ports != 0 && Ports != Format.nChannels)
      throw EMVAudioDeviceError(Who() + ": Channels is " + std::to_string(Ports) + ", cannot play " +
                                FormatText(Format) + " (FormatMismatch is fmRefuse)");
    System::TMutexLock L(FLock);
    CloseDevice();
    ResetCounters();
    FAbandon.store(false, std::memory_order_relaxed);
    FPlaying.store(false, std::memory_order_relaxed);
    FDraining.store(false, std::memory_order_relaxed);
    FDropped.store(0, std::memory_order_relaxed);
    FLastError.clear();
    FFormat = Format;
    OpenDevice(true, static_cast<Word>(Ports != 0 ? Ports : std::min<Integer>(Format.nChannels, 64)));
    if (FBackend->Rate != Format.nSamplesPerSec) {
      const std::string Device = FBackend->DeviceName, Server = FBackend->Client->Server();
      const Cardinal Rate = FBackend->Rate;
      CloseDevice();
      throw EMVAudioDeviceError(Who() + ": device '" + Device + "' on JACK server '" + Server +
                                "' runs at " + std::to_string(Rate) + " Hz and cannot play " +
                                FormatText(Format) + " (the device components do not resample)");
    }
  } catch (const std::exception& E) {
    SetLastError(E.what());
    throw;
  }
  OutputPin.Notify(TRef<IKVNotifyOperation>(Operation));
}

void TMVAudioOutput::InternalOperation(TRef<IMVAudioBuffer> InBuffer, TRef<IMVAudioBuffer>& OutBuffer,
                                       bool /*Discontinuity*/, bool& SendOutputData) {
  TBackend* B = nullptr;
  TWaveFormatEx Format{};
  {
    // The device opens and closes only in this stream's own operations
    // (Reset, Stop) and in destruction after deliveries have left, so B
    // stays valid for this delivery.
    System::TMutexLock L(FLock);
    B = FBackend.get();
    Format = FFormat;
  }
  const TWaveFormatEx& In = InBuffer->Format();
  const std::size_t Frames = InBuffer->FrameCount();
  if (B == nullptr) {
    FDropped.fetch_add(static_cast<std::int64_t>(Frames), std::memory_order_relaxed);
  } else {
    if (In.wFormatTag != Format.wFormatTag || In.wBitsPerSample != Format.wBitsPerSample ||
        In.nChannels != Format.nChannels)
      throw EMVAudioDeviceError(Who() + ": a buffer of " + FormatText(In) +
                                " in a stream that started as " + FormatText(Format));
    const std::size_t Ch = B->Channels;
    const std::size_t InCh = In.nChannels;
    const std::size_t Bytes = In.wBitsPerSample / 8;
    const TSampleCodec Codec{In.wFormatTag, static_cast<int>(Bytes)};
    FScratch.resize(Frames * Ch);
    const Byte* Data = InBuffer->Data();
    for (std::size_t F = 0; F < Frames; ++F)
      for (std::size_t C = 0; C < Ch; ++C) {
        const std::size_t From = InCh == 1 ? 0 : C;
        FScratch[F * Ch + C] =
            From < InCh ? static_cast<float>(Codec.Get(Data + F * In.nBlockAlign + From * Bytes)) : 0.0f;
      }
    FPlaying.store(true, std::memory_order_relaxed);
    // Back-pressure: wait for room, a period at a time.
    const std::size_t Total = FScratch.size();
    const std::size_t Chunk = B->Ring.Capacity() / RingPeriods;
    std::size_t Done = 0;
    auto LastMove = std::chrono::steady_clock::now();
    while (Done < Total) {
      const std::size_t N = B->Ring.Write(FScratch.data() + Done, Total - Done);
      Done += N;
      if (Done == Total) break;
      const auto Now = std::chrono::steady_clock::now();
      if (N > 0) LastMove = Now;
      const bool Gone = FServerGone.load(std::memory_order_acquire);
      if (Gone || FAbandon.load(std::memory_order_acquire) || Now - LastMove > StallLimit) {
        FDropped.fetch_add(static_cast<std::int64_t>((Total - Done) / Ch), std::memory_order_relaxed);
        FOverruns.fetch_add(1, std::memory_order_relaxed);
        if (Gone && LastError().empty())
          SetLastError(Who() + ": JACK server '" + B->Client->Server() + "' went away while playing (" +
                       std::string(B->GoneReason.data()) + ")");
        else if (!Gone && Now - LastMove > StallLimit && LastError().empty())
          SetLastError(Who() + ": the device took nothing for two seconds; the rest of the buffer was dropped");
        break;
      }
      B->Ring.WaitFor(
          [&] {
            return B->Ring.FreeSpace() >= std::min(Chunk, Total - Done) ||
                   FServerGone.load(std::memory_order_acquire) || FAbandon.load(std::memory_order_acquire);
          },
          Nap);
    }
  }
  if (OutputPin.IsConnected())
    OutBuffer->CopyFrom(InBuffer.Get());
  else
    SendOutputData = false;
}

void TMVAudioOutput::Stop() {
  TBackend* B = nullptr;
  {
    System::TMutexLock L(FLock);
    B = FBackend.get();
  }
  if (B != nullptr) {
    FDraining.store(true, std::memory_order_relaxed);
    // Play out what the ring holds, then two more periods so the last one
    // has left the server before the client goes.
    const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1) +
                          std::chrono::milliseconds(1000 * B->Ring.Capacity() / B->Channels / std::max<Cardinal>(B->Rate, 1));
    auto Done = [&] {
      return FServerGone.load(std::memory_order_acquire) || FAbandon.load(std::memory_order_acquire);
    };
    while (!Done() && B->Ring.Available() >= B->Channels && std::chrono::steady_clock::now() < Deadline)
      B->Ring.WaitFor([&] { return Done() || B->Ring.Available() < B->Channels; }, Nap);
    const std::int64_t Then = Periods();
    while (!Done() && Periods() < Then + 2 && std::chrono::steady_clock::now() < Deadline)
      B->Ring.WaitFor([&] { return Done() || Periods() >= Then + 2; }, Nap);
  }
  System::TMutexLock L(FLock);
  CloseDevice();
  FPlaying.store(false, std::memory_order_relaxed);
}

// ---------------------------------------------------------------------------
// Input

const TMetaClass* TMVAudioInput::StaticClass() noexcept {
  static const TPropInfo Props[] = {
      MakeProp<&TMVAudioInput::SampleFormat, &TMVAudioInput::SetSampleFormat>(
          "SampleFormat", TypeInfoTMVSampleFormat(), "SetSampleFormat")
          .Described("the samples the capture stream carries"),
      MakeProp<&TMVAudioInput::OnStart, &TMVAudioInput::OnStart>("OnStart", TypeInfoNotifyEvent())
          .Described("called in the capture thread before the start goes downstream"),
      MakeProp<&TMVAudioInput::OnStop, &TMVAudioInput::OnStop>("OnStop", TypeInfoNotifyEvent())
          .Described("called in the capture thread after the stop has gone downstream"),
  };
  static const TMetaClass Class("TMVAudioInput", TMVAudioDevice::StaticClass(),
                                &TMetaClass::Factory<TMVAudioInput>, Props);
  return &Class;
}

TMVAudioInput::TMVAudioInput(TComponent* AOwner)
    : TMVAudioDevice(AOwner), FStream(std::make_unique<TMVStreamThread>(*this, [this] {
        System::TMutexLock L(FLock);
        if (FBackend) FBackend->Ring.Wake();
      })) {
  SetChannels(2);
}

TMVAudioInput::~TMVAudioInput() { FStream->StopForDestruction(); }

void TMVAudioInput::BeforeDestruction() {
  FStream->StopForDestruction();
  TMVAudioDevice::BeforeDestruction();
}

bool TMVAudioInput::Running() const noexcept { return FStream->Running(); }

void TMVAudioInput::Start() {
  FStream->Start([this] { return [this, Format = OpenCapture()] { Run(Format); }; });
}

TWaveFormatEx TMVAudioInput::OpenCapture() {
  System::TMutexLock L(FLock);
  CloseDevice();
  ResetCounters();
  FLastError.clear();
  try {
    OpenDevice(false, static_cast<Word>(Channels()));
  } catch (const std::exception& E) {
    FLastError = E.what();
    throw;
  }
  return CaptureFormat(SampleFormat(), static_cast<Word>(FBackend->Channels), FBackend->Rate);
}

void TMVAudioInput::Run(TWaveFormatEx Format) {
  const std::atomic<bool>& Stopping = FStream->StopRequested();
  TBackend* B = nullptr;
  {
    // Only this thread closes the device while the stream runs.
    System::TMutexLock L(FLock);
    B = FBackend.get();
  }
  try {
    if (const TNotifyEvent Handler = OnStart.Load()) Handler(this);
    OutputPin.Notify(MakeRef<TKVStartWaveOperation>(0, static_cast<float>(Format.nSamplesPerSec), &Format));
    const std::size_t Ch = Format.nChannels;
    const std::size_t Bytes = Format.wBitsPerSample / 8;
    const TSampleCodec Codec{Format.wFormatTag, static_cast<int>(Bytes)};
    std::vector<float> Scratch;
    TRef<TMVAudioBuffer> Buffer;
    // The shutdown notice may never come (a server that froze, or one that
    // ended without telling every client): no period for StallLimit ends the
    // stream too.
    std::int64_t SeenPeriods = Periods();
    auto LastPeriod = std::chrono::steady_clock::now();
    // Read once: the ring was sized from it when the device opened.
    const auto Period = std::min(static_cast<std::size_t>(FramesPerPeriod()), B->Ring.Capacity() / Ch);
    while (!Stopping.load(std::memory_order_acquire)) {
      B->Ring.WaitFor(
          [&] {
            return B->Ring.Available() >= Period * Ch || Stopping.load(std::memory_order_acquire) ||
                   FServerGone.load(std::memory_order_acquire);
          },
          std::chrono::milliseconds(100));
      if (Stopping.load(std::memory_order_acquire)) break;
      if (B->Ring.Available() < Period * Ch) {
        const auto Now = std::chrono::steady_clock::now();
        if (Periods() != SeenPeriods) {
          SeenPeriods = Periods();
          LastPeriod = Now;
        }
        if (FServerGone.load(std::memory_order_acquire)) {
          SetLastError(Who() + ": JACK server '" + B->Client->Server() + "' went away while capturing (" +
                       std::string(B->GoneReason.data()) + ")");
          break;
        }
        if (Now - LastPeriod > StallLimit) {
          SetLastError(Who() + ": JACK server '" + B->Client->Server() +
                       "' went away or froze: no period for two seconds while capturing");
          break;
        }
        continue;
      }
      Scratch.resize(Period * Ch);
      B->Ring.Read(Scratch.data(), Scratch.size());
      if (!Buffer || Buffer->RefCount() != 1) Buffer = MakeRef<TMVAudioBuffer>();
      Buffer->SetFormat(Format);
      Buffer->SetFrameCount(Period);
      Byte* Data = Buffer->Data();
      for (std::size_t I = 0; I < Scratch.size(); ++I) Codec.Put(Data + I * Bytes, Scratch[I]);
      OutputPin.SubmitBuffer(Buffer);
    }
  } catch (const std::exception& E) {
    SetLastError(E.what());
  } catch (...) {
    SetLastError(Who() + ": the stream ended on an exception of an unknown type");
  }
  {
    System::TMutexLock L(FLock);
    CloseDevice();
  }
  try {
    OutputPin.Stop();
    if (const TNotifyEvent Handler = OnStop.Load()) Handler(this);
  } catch (const std::exception& E) {
    if (LastError().empty()) SetLastError(E.what());
  } catch (...) {
    if (LastError().empty()) SetLastError(Who() + ": the stop raised an exception of an unknown type");
  }
}

void TMVAudioInput::Stop() { FStream->Stop(); }

void TMVAudioInput::SourceDispatch(TKVPin* /*Sender*/, const TGUID& /*IID*/,
                                   const TRef<IKVNotifyOperation>& Operation, TKVNotifyState& State) {
  FStream->Dispatch(Operation, State, [this] { Start(); }, [this](const char* E) { SetLastError(E); });
}

void RegisterAudioDeviceComponents() {
  RegisterComponents("Merovin Framework", {TMVAudioOutput::StaticClass(), TMVAudioInput::StaticClass()});
}

}  // namespace Merovin
