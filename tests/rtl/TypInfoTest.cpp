#include <gtest/gtest.h>

#include <string>

#include "rtl/Classes.h"
#include "rtl/Streaming.h"

namespace {

// A value type of the user's own, published as a number of hertz.
struct TCutoff {
  double Hertz = 0;
};

}  // namespace

template <>
struct System::TPropValueConvert<TCutoff> {
  static TPropValue ToValue(const TCutoff& C) { return C.Hertz; }
  static TCutoff FromValue(const TPropValue& V) {
    const double Hertz = std::get<double>(V);
    if (!(Hertz > 0)) throw Exception("a cutoff is above 0 Hz, not " + std::to_string(Hertz));
    return TCutoff{Hertz};
  }
};

namespace {

class TTuned : public TComponent {
  DECLARE_CLASS(TTuned)
 public:
  explicit TTuned(TComponent* AOwner) : TComponent(AOwner) {}
  TCutoff Cutoff() const noexcept { return FCutoff; }
  void SetCutoff(TCutoff Value) {
    FCutoff = Value;
    ++Sets;
  }
  TCutoff Low{};
  int Sets = 0;

 private:
  TCutoff FCutoff{1000};
};

const TMetaClass* TTuned::StaticClass() noexcept {
  static const TPropInfo Props[] = {
      MakeProp<&TTuned::Cutoff, &TTuned::SetCutoff>("Cutoff", TypeInfoDouble(), "SetCutoff"),
      MakeProp<&TTuned::Low, &TTuned::Low>("Low", TypeInfoDouble())};
  static const TMetaClass Class("TTuned", TComponent::StaticClass(), &TMetaClass::Factory<TTuned>,
                                Props);
  return &Class;
}

// Both kinds of member (a getter and setter pair, a plain field) convert a
// value of the user's type through its specialization, in the form text too.
TEST(PropValueConvertTest, AUsersOwnTypeTravelsThroughItsConversion) {
  TOwned<TTuned> T(new TTuned(nullptr));
  T->SetNameValue("Tuned1");
  T->Low = TCutoff{20.5};
  const std::string Text = ComponentToText(T.get());
  EXPECT_NE(Text.find("Cutoff = 1000\n"), std::string::npos) << Text;
  EXPECT_NE(Text.find("Low = 20.5\n"), std::string::npos) << Text;

  T->Sets = 0;
  TextToComponent("object Tuned1: TTuned\n  Cutoff = 440\n  Low = 3\nend\n", T.get());
  EXPECT_EQ(T->Cutoff().Hertz, 440);
  EXPECT_EQ(T->Sets, 1);
  EXPECT_EQ(T->Low.Hertz, 3);
}

// What the conversion refuses reaches whoever set the property, as raised,
// and the property keeps its value.
TEST(PropValueConvertTest, AValueTheConversionRefusesReachesTheCaller) {
  TOwned<TTuned> T(new TTuned(nullptr));
  T->SetNameValue("Tuned1");
  EXPECT_THROW(
      {
        try {
          TextToComponent("object Tuned1: TTuned\n  Cutoff = -5\nend\n", T.get());
        } catch (const Exception& E) {
          EXPECT_STREQ(E.what(), "a cutoff is above 0 Hz, not -5.000000");
          throw;
        }
      },
      Exception);
  EXPECT_EQ(T->Cutoff().Hertz, 1000);
  EXPECT_EQ(T->Sets, 0);
  const auto Props = TTuned::StaticClass()->Properties();
  EXPECT_THROW(SetPropValue(T.get(), *Props.back(), 0.0), Exception);
  EXPECT_EQ(T->Low.Hertz, 0);
}

}  // namespace
