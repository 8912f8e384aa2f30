// Wave files as chain ends, read and written with libsndfile.
//
// TMVWaveFileReader is a chain source: started directly (Start) or by a start
// request that reaches its OutputPin from downstream, it sends a
// TKVStartWaveOperation with the file's format, streams the file's frames as
// TMVAudioBuffer buffers of BufferFrames frames from a thread of its own, and
// sends a stop downstream after the last one. TMVWaveFileWriter is a sink: it
// opens its file at the start-wave operation, in that operation's format,
// writes every buffer that arrives, and finishes the file at the stop.
//
// Sample formats: 8-, 16-, 24- and 32-bit integer PCM (tag WAVE_FORMAT_PCM;
// 8-bit frames are unsigned, as in WAV files) and 32-bit float
// (WAVE_FORMAT_IEEE_FLOAT). Frames in buffers are interleaved little-endian.
// The reader reads what libsndfile reads (WAV, AIFF, FLAC, Ogg and more);
// compressed samples stream decoded. The writer writes the file type its
// file name's extension names: .wav (or none), .flac, .ogg (Vorbis), .aiff.
//
// Channel masks: a WAVE_FORMAT_EXTENSIBLE file (or any file whose channel
// map is a speaker mask) starts its stream with the extensible record, which
// carries the mask (TKVStartWaveOperation::Extensible); its buffers keep the
// plain PCM or float format. The writer stores that mask where the file type
// can (WAV as WAVE_FORMAT_EXTENSIBLE; AIFF for the layouts libsndfile has a
// tag for) and reports it lost otherwise (LostChannelMask).
//
// A writer refuses to open a file that a reader in this process is reading.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "merovin/MVCommonFilter.h"
#include "vantor/VNPacer.h"

namespace Merovin {

// The reader's bounds, so a form cannot ask for more memory than a sane
// machine has: BufferFrames is 1..MVMaxBufferFrames (2^20), and a buffer
// (BufferFrames times the file's bytes a frame) is at most MVMaxBufferBytes
// (256 MiB): Start refuses a file whose frames would make more.
inline constexpr Integer MVMaxBufferFrames = 1 << 20;
inline constexpr std::uint64_t MVMaxBufferBytes = std::uint64_t(1) << 28;

// A wave file could not be opened, read, written or finished, or holds a
// sample format this platform does not stream. The message names the file and
// gives libsndfile's reason.
class PACKAGE EMVWaveFileError : public Exception {
 public:
  using Exception::Exception;
  ~EMVWaveFileError() override;
};

// The thread a source streams from (internal).
class TMVStreamThread;

class PACKAGE TMVWaveFileReader : public TMVCommonFilter {
  DECLARE_CLASS(TMVWaveFileReader)
 public:
  explicit TMVWaveFileReader(TComponent* AOwner);
  // Stops a running stream first (fatal while the caller holds a lock).
  ~TMVWaveFileReader() override;
  void BeforeDestruction() override;

  // Thread: set before Start; read by Start. Locks: the reader's own.
  std::string FileName() const;
  void SetFileName(const std::string& Value);
  // Frames per buffer, 1..MVMaxBufferFrames (EInvalidOperation otherwise).
  // Thread: as FileName.
  Integer BufferFrames() const noexcept { return FBufferFrames.load(std::memory_order_relaxed); }
  void SetBufferFrames(Integer Value);
  // Off (the default), a stream goes as fast as the chain takes it. On, it
  // keeps the file's own time (TVNPacer at the file's sample rate): each
  // buffer goes out when its first frame is due and the stop once the last
  // frame is, so a 2 s file takes 2 s; a Stop during a wait ends it at once.
  // Read once per stream, at Start. Thread: any.
  bool RealTime() const noexcept { return FRealTime.load(std::memory_order_relaxed); }
  void SetRealTime(bool Value) noexcept { FRealTime.store(Value, std::memory_order_relaxed); }
  // The length of FileName's signal in seconds (frames / rate), or -1 when
  // the file cannot be read. Thread: any. Locks: the reader's own, briefly.
  double FileDuration() const;

  // Opens the file and starts streaming from the reader's thread; does
  // nothing while a stream runs. Raises EMVWaveFileError naming the file and
  // libsndfile's reason when the file cannot be read or its sample format is
  // not supported, or when a buffer would exceed MVMaxBufferBytes, and
  // EKVPinError for a chain of more than TKVPin::MaxChainDepth components in
  // a row downstream; nothing is sent then.
  // Thread: any. Locks: the reader's own, not while anything is sent.
  void Start();
  // Ends the stream: the reader's thread stops reading and sends the stop
  // downstream. From another thread this waits until the reader's thread has
  // finished, with VNWaitForOtherThread (on the main thread it runs posted
  // work meanwhile, so flagged hand-offs complete; inside a main-thread
  // handler it runs no other handler); from the reader's own thread (a
  // handler downstream) it only asks and returns. A stream that ends by
  // itself first waits until the main thread has processed everything it
  // queued downstream, however the application drives its loop.
  // Thread: any. Locks: hold none while a stream runs (raises
  // EInvalidOperation, as the reader's thread may need that lock).
  void Stop() override;
  // True from Start until the reader's thread has sent its stop.
  bool Running() const noexcept;
  // Frames sent since the last start.
  std::int64_t FramesSent() const noexcept { return FFramesSent.load(std::memory_order_relaxed); }
  // The failure of the last start request or of the last stream ("" if none):
  // a start that a request triggered keeps its error here instead of raising
  // into the requester; an exception raised downstream while streaming ends
  // the stream and is kept here too. Thread: any.
  std::string LastError() const;

 protected:
  // Start requests (TKVStartWaveOperation, TKVStartSampleRateOperation) start
  // the reader, stop requests stop it; other operations are dropped here.
  void SourceDispatch(TKVPin* Sender, const TGUID& IID, const TRef<IKVNotifyOperation>& Operation,
                      TKVNotifyState& State) override;

 private:
  struct TOpenFile;
  // Opens FileName for a stream and resets what a stream counts. Locks: the
  // stream thread's start lock (held by Start), then the reader's own.
  std::unique_ptr<TOpenFile> OpenFile();
  void Run(std::unique_ptr<TOpenFile> File);
  void SetLastError(const std::string& Message);

  mutable std::mutex FLock;  // guards FFileName, FLastError
  std::string FFileName;
  std::string FLastError;
  std::atomic<Integer> FBufferFrames{1024};
  std::atomic<bool> FRealTime{false};
  std::atomic<std::int64_t> FFramesSent{0};
  Vantor::TVNPacer FPacer;  // waits of the reader's thread; stops wake them
  // The reader's thread, its start and its stop.
  std::unique_ptr<TMVStreamThread> FStream;
};

class PACKAGE TMVWaveFileWriter : public TMVCommonFilter {
  DECLARE_CLASS(TMVWaveFileWriter)
 public:
  explicit TMVWaveFileWriter(TComponent* AOwner);
  // Finishes an open file.
  ~TMVWaveFileWriter() override;

  // Thread: set before the stream starts. Locks: the writer's own.
  std::string FileName() const;
  void SetFileName(const std::string& Value);

  // The file type a file name asks for ("WAV", "FLAC", "Ogg/Vorbis", "AIFF",
  // by its extension, any case; WAV without one). Raises EMVWaveFileError
  // naming the extension and listing the known ones (KnownExtensions).
  // Thread: any. Locks: none.
  static std::string FileTypeOf(const std::string& FileName);
  static std::string KnownExtensions();

  // Opens FileName, as the type its extension names, in the operation's
  // format (finishing a file still open first), then passes the operation
  // on. Raises EMVWaveFileError naming the file and libsndfile's reason, an
  // unknown extension, a format the type cannot hold, or a reader that is
  // reading the file; nothing is created then.
  // Thread: the delivering thread. Locks: InputPin's (base), the writer's own.
  void Reset(TKVStartWaveOperation* Operation) override;
  // The channel mask of the last start that the file could not keep (its
  // type stores none, or libsndfile stores no mask that misses positions);
  // 0 when it kept the mask or the start had none. Thread: any.
  Cardinal LostChannelMask() const;
  // Finishes (closes) the file. Thread and locks: as Reset.
  void Stop() override;

  // Waits until a stream that reached the writer has stopped, at most
  // Timeout; true if it has. On the main thread it runs posted work
  // meanwhile, so queued and flagged chains can finish. Thread: any.
  bool WaitForStop(std::chrono::milliseconds Timeout);
  bool FileOpen() const;
  // Frames written since the last start, and frames that arrived while no
  // file was open (before a start or after a stop) and were dropped.
  std::int64_t FramesWritten() const noexcept { return FFramesWritten.load(std::memory_order_relaxed); }
  std::int64_t FramesDropped() const noexcept { return FFramesDropped.load(std::memory_order_relaxed); }

 protected:
  // Writes InBuffer's frames; OutBuffer becomes a copy, so the writer can tap
  // a chain. Raises EMVWaveFileError when a buffer's format differs from the
  // file's or libsndfile fails to write.
  void InternalOperation(TRef<IMVAudioBuffer> InBuffer, TRef<IMVAudioBuffer>& OutBuffer,
                         bool Discontinuity, bool& SendOutputData) override;

 private:
  struct TFile;
  void CloseLocked();

  mutable std::mutex FLock;  // guards everything below but the counters
  std::condition_variable FStopped;
  std::string FFileName;
  std::unique_ptr<TFile> FFile;  // the open file; CloseLocked finishes it
  bool FStopSeen = false;
  Cardinal FLostChannelMask = 0;
  std::atomic<std::int64_t> FFramesWritten{0};
  std::atomic<std::int64_t> FFramesDropped{0};
};

// Puts the reader and the writer on the designer's palette, page "Merovin
// Framework" (RegisterComponents), so forms can hold them. Thread: any.
PACKAGE void RegisterWaveFileComponents();

}  // namespace Merovin

#ifndef VN_NO_USING_NAMESPACE
using namespace Merovin;
#endif
