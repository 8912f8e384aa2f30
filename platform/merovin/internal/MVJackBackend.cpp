#include "merovin/internal/MVJackBackend.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>

#include "merovin/MVAudioDevice.h"

namespace Merovin::Detail {

__attribute__((tls_model("initial-exec"))) __thread bool GInDeviceCallback = false;

namespace {

// The library prints every failed attempt on stderr; our errors say what
// matters in one line, so its own chatter is dropped.
void Quiet(const char*) {}

void SilenceLibraryOnce() {
  static std::once_flag Once;
  std::call_once(Once, [] {
    jack_set_error_function(&Quiet);
    jack_set_info_function(&Quiet);
  });
}

std::string StatusText(jack_status_t Status) {
  std::string S;
  auto Add = [&](jack_status_t Bit, const char* Text) {
    if ((Status & Bit) == 0) return;
    S += (S.empty() ? "" : ", ");
    S += Text;
  };
  Add(JackServerFailed, "cannot connect to the server");
  Add(JackServerError, "the server failed");
  Add(JackVersionError, "the server speaks another protocol version");
  Add(JackShmFailure, "no shared memory");
  Add(JackInitFailure, "the client could not be set up");
  Add(JackInvalidOption, "invalid option");
  Add(JackNameNotUnique, "client name taken");
  return S.empty() ? "failure" : S;
}

// The ports of one kind ("" pattern: all), as names; the list the library
// returns is freed here.
std::vector<std::string> PortList(jack_client_t* Client, unsigned long Flags) {
  std::vector<std::string> Names;
  const char** Ports = jack_get_ports(Client, nullptr, JACK_DEFAULT_AUDIO_TYPE, Flags);
  if (Ports == nullptr) return Names;
  for (const char** P = Ports; *P != nullptr; ++P) Names.emplace_back(*P);
  jack_free(Ports);
  return Names;
}

}  // namespace

std::string ServerNameFor(const std::string& Server) {
  if (!Server.empty()) return Server;
  const char* Env = std::getenv("JACK_DEFAULT_SERVER");
  return Env != nullptr && *Env != '\0' ? Env : "default";
}

TJackClient::TJackClient(const std::string& Who, const std::string& Server,
                         const std::string& ClientName)
    : FServer(ServerNameFor(Server)) {
  SilenceLibraryOnce();
  jack_status_t Status{};
  // Never start a server: a missing one is an error the user should see.
  FClient = jack_client_open(ClientName.c_str(),
                             static_cast<jack_options_t>(JackNoStartServer | JackServerName),
                             &Status, FServer.c_str());
  if (FClient == nullptr) {
    if ((Status & JackServerFailed) != 0)
      throw EMVAudioDeviceError(Who + ": no JACK server '" + FServer +
                                "' is running (start one, such as `jackd -d alsa`, or "
                                "PipeWire's JACK service; the device components never start one)");
    throw EMVAudioDeviceError(Who + ": JACK server '" + FServer + "' refused the client (" +
                              StatusText(Status) + ")");
  }
}

TJackClient::~TJackClient() {
  if (FClient != nullptr) jack_client_close(FClient);
}

std::vector<TJackDevice> TJackClient::Devices() const {
  std::map<std::string, TJackDevice> ByName;
  auto Owner = [](const std::string& Port) { return Port.substr(0, Port.find(':')); };
  for (const std::string& P : PortList(FClient, JackPortIsInput)) {
    TJackDevice& D = ByName[Owner(P)];
    D.PlaybackPorts.push_back(P);
  }
  for (const std::string& P : PortList(FClient, JackPortIsOutput)) ByName[Owner(P)].CapturePorts.push_back(P);
  for (const std::string& P : PortList(FClient, JackPortIsPhysical)) ByName[Owner(P)].Physical = true;
  std::vector<TJackDevice> Devices;
  for (auto& [Name, D] : ByName) {
    D.Name = Name;
    Devices.push_back(std::move(D));
  }
  std::stable_sort(Devices.begin(), Devices.end(),
                   [](const TJackDevice& A, const TJackDevice& B) { return A.Physical > B.Physical; });
  return Devices;
}

TJackDevice TJackClient::FindDevice(const std::string& Who, const std::string& Wanted) const {
  if (Wanted.empty()) {
    TJackDevice D;
    D.Name = "the system default";
    D.Physical = true;
    D.PlaybackPorts = PortList(FClient, JackPortIsPhysical | JackPortIsInput);
    D.CapturePorts = PortList(FClient, JackPortIsPhysical | JackPortIsOutput);
    return D;
  }
  const std::vector<TJackDevice> All = Devices();
  const bool Number = std::all_of(Wanted.begin(), Wanted.end(), [](char C) { return C >= '0' && C <= '9'; });
  if (Number && Wanted.size() < 9) {
    const auto Index = static_cast<std::size_t>(std::stoul(Wanted));
    if (Index < All.size()) return All[Index];
  } else {
    for (const TJackDevice& D : All)
      if (D.Name == Wanted) return D;
  }
  std::string List;
  for (std::size_t I = 0; I < All.size(); ++I)
    List += (I == 0 ? "" : "; ") + std::to_string(I) + " " + DeviceSummary(All[I]);
  throw EMVAudioDeviceError(Who + ": JACK server '" + FServer + "' has no device '" + Wanted +
                            "'; its devices are: " + (List.empty() ? "none" : List));
}

void TJackClient::Connect(const std::string& Who, const std::string& Source,
                          const std::string& Destination) const {
  const int R = jack_connect(FClient, Source.c_str(), Destination.c_str());
  if (R != 0 && R != EEXIST)
    throw EMVAudioDeviceError(Who + ": JACK server '" + FServer + "' cannot connect port '" +
                              Source + "' to '" + Destination + "'");
}

std::string DeviceSummary(const TJackDevice& D) {
  return D.Name + " (" + std::to_string(D.PlaybackPorts.size()) + " playback, " +
         std::to_string(D.CapturePorts.size()) + " capture" + (D.Physical ? ", physical" : "") + ")";
}

}  // namespace Merovin::Detail
