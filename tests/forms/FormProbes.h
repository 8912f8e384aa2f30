// Test components for the form streaming: one of each property kind, a
// sub-object with data of its own (DefineProperties, with a reference fixup),
// and a root class that publishes the methods events bind to. The fuzz target
// reads forms made of the same classes.
#pragma once

#include <string>
#include <vector>

#include "rtl/Classes.h"
#include "rtl/Streaming.h"

namespace FormProbes {

enum class TShade : std::uint8_t { shLight, shMedium, shDark };
const TTypeInfo& TypeInfoTShade() noexcept;

using TProbeValueEvent = TEvent<void(TObject* Sender, Integer Value)>;
const TTypeInfo& TypeInfoTProbeValueEvent() noexcept;

class TProbeItem;

// What the probes saw: one line per setter call and per Loaded, with "+L"
// when the component was in csLoading at the time.
std::vector<std::string>& Log() noexcept;
// Probe items alive now.
int& LiveItems() noexcept;

// A sub-object: a published Level (0..10), plus Secret (stored when not empty) and
// Link (a reference resolved by a fixup) through DefineProperties.
class TProbeSettings : public TPersistent {
  DECLARE_CLASS(TProbeSettings)
 public:
  Integer Level = 0;
  void SetLevel(Integer V) { Level = V; }
  std::string Secret;
  TProbeItem* Link = nullptr;

 protected:
  void DefineProperties(TFiler& Filer) override;
};

class TProbeItem : public TComponent {
  DECLARE_CLASS(TProbeItem)
 public:
  explicit TProbeItem(TComponent* AOwner);
  ~TProbeItem() override;

  Integer Count = 0;
  TShade Shade = TShade::shLight;
  double Gain = 0;
  bool Active = false;
  std::string Caption;
  TEventField<TNotifyEvent> OnChange;
  TProbeValueEvent OnValue;
  TProbeItem* Partner = nullptr;
  TProbeSettings Settings;
  // Set to make Loaded raise.
  static inline bool FailLoaded = false;

  void SetCount(Integer V);
  void SetShade(TShade V);
  void SetGain(double V);
  void SetActive(bool V);
  void SetCaption(std::string V);
  void SetOnValue(TProbeValueEvent V);
  void SetPartner(TProbeItem* V);
  TProbeSettings* GetSettings() const noexcept { return const_cast<TProbeSettings*>(&Settings); }

 protected:
  void Loaded() override;
  void Notification(TComponent* AComponent, TOperation Operation) override;

 private:
  void Note(const std::string& What);
};

// The root: publishes Changed (TNotifyEvent) and ValueArrived (TProbeValueEvent);
// Unpublished is a method of the same type that is not published. Buddy is a
// reference from the root to one of its components.
class TProbeForm : public TComponent {
  DECLARE_CLASS(TProbeForm)
 public:
  explicit TProbeForm(TComponent* AOwner) : TComponent(AOwner) {}
  void Changed(TObject* Sender);
  void ValueArrived(TObject* Sender, Integer Value);
  void Unpublished(TObject* Sender);
  TProbeItem* Buddy = nullptr;
  void SetBuddy(TProbeItem* V) { Buddy = V; }
  TObject* LastSender = nullptr;
  Integer LastValue = 0;

 protected:
  void Loaded() override;
};

// Registers the probe classes for the reader (idempotent).
void RegisterProbes();

}  // namespace FormProbes
