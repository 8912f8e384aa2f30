#include <gtest/gtest.h>

#include "vcl/Palette.h"

namespace {

class TOne : public TComponent {
  DECLARE_CLASS(TOne)
 public:
  using TComponent::TComponent;
};
class TTwo : public TComponent {
  DECLARE_CLASS(TTwo)
 public:
  using TComponent::TComponent;
};
const TMetaClass* TOne::StaticClass() noexcept {
  static const TMetaClass C("TOne", TComponent::StaticClass(), &TMetaClass::Factory<TOne>);
  return &C;
}
const TMetaClass* TTwo::StaticClass() noexcept {
  static const TMetaClass C("TTwo", TComponent::StaticClass(), &TMetaClass::Factory<TTwo>);
  return &C;
}

TEST(PaletteTest, PagesAndClassesKeepRegistrationOrder) {
  Palette::Clear();
  RegisterComponents("Second", {TTwo::StaticClass()});
  RegisterComponents("First", {TOne::StaticClass()});
  RegisterComponents("Second", {TComponent::StaticClass()});
  EXPECT_EQ(Palette::Pages(), (std::vector<std::string>{"Second", "First"}));
  EXPECT_EQ(Palette::PageClasses("Second"),
            (std::vector<TComponentClass>{TTwo::StaticClass(), TComponent::StaticClass()}));
  EXPECT_EQ(GetClass("TOne"), TOne::StaticClass());
  Palette::Clear();
  EXPECT_TRUE(Palette::Pages().empty());
  EXPECT_EQ(GetClass("TOne"), nullptr);
}

}  // namespace
