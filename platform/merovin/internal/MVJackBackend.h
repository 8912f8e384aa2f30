// The device components' way to the audio server: a JACK client that never
// starts a server itself (so "no server" fails at once with a clear error),
// the server's devices (the clients that own ports, physical ones first), and
// the lookup of a device by name or index.
// Internal: not installed. Thread: any, unless a function says otherwise.
#pragma once

#include <jack/jack.h>

#include <cstdint>
#include <string>
#include <vector>

#include "rtl/System.h"

namespace Merovin::Detail {

// The server a name means: "" is JACK_DEFAULT_SERVER or else "default".
std::string ServerNameFor(const std::string& Server);

// One device: a client of the server with ports. Playback ports take audio
// (JACK input ports), capture ports give it (JACK output ports).
struct TJackDevice {
  std::string Name;
  std::vector<std::string> PlaybackPorts;
  std::vector<std::string> CapturePorts;
  bool Physical = false;
};

// An open client; closing it (the destructor) stops its callbacks first.
class TJackClient {
 public:
  // Raises EMVAudioDeviceError naming Who and the server when no server of
  // that name runs or it refuses the client.
  TJackClient(const std::string& Who, const std::string& Server, const std::string& ClientName);
  ~TJackClient();
  TJackClient(const TJackClient&) = delete;
  TJackClient& operator=(const TJackClient&) = delete;

  jack_client_t* Get() const noexcept { return FClient; }
  const std::string& Server() const noexcept { return FServer; }
  std::string Name() const { return jack_get_client_name(FClient); }
  std::uint32_t SampleRate() const noexcept { return jack_get_sample_rate(FClient); }
  std::uint32_t PeriodFrames() const noexcept { return jack_get_buffer_size(FClient); }

  // The server's devices, physical first, then by name.
  std::vector<TJackDevice> Devices() const;
  // The device Wanted names: "" the system default (the physical ports),
  // a decimal number the index in Devices(), else a device name. Raises
  // EMVAudioDeviceError naming Who, the device and the devices there are.
  TJackDevice FindDevice(const std::string& Who, const std::string& Wanted) const;
  // Connects Source to Destination; raises naming both on failure.
  void Connect(const std::string& Who, const std::string& Source, const std::string& Destination) const;

 private:
  jack_client_t* FClient = nullptr;
  std::string FServer;
};

// A device's ports in one line: "system (2 playback, 2 capture)".
std::string DeviceSummary(const TJackDevice& D);

// True on the thread that runs a device callback, while it runs: what a
// benchmark reads to count the callback's allocations and locks.
extern PACKAGE __attribute__((tls_model("initial-exec"))) __thread bool GInDeviceCallback;

}  // namespace Merovin::Detail
