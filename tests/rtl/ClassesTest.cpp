#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rtl/Classes.h"

namespace {

std::vector<std::string>* Log = nullptr;

class TProbe : public TComponent {
  DECLARE_CLASS(TProbe)
 public:
  explicit TProbe(TComponent* AOwner) : TComponent(AOwner) {}
  ~TProbe() override {
    if (Log) Log->push_back("~" + Name());
  }
  void BeforeDestruction() override {
    TComponent::BeforeDestruction();
    if (Log) Log->push_back("before " + Name());
  }
  void AfterConstruction() override { Constructed = true; }
  bool Constructed = false;
  Integer Level = 0;
  void SetLevel(Integer V) { Level = V; }
};

const TMetaClass* TProbe::StaticClass() noexcept {
  static const TPropInfo Props[] = {
      MakeProp<&TProbe::Level, &TProbe::SetLevel>("Level", TypeInfoInteger(), "SetLevel")};
  static const TMetaClass Class("TProbe", TComponent::StaticClass(), &TMetaClass::Factory<TProbe>,
                                Props);
  return &Class;
}

TEST(ComponentTest, OwnerFreesItsComponentsLastFirstAfterBeforeDestruction) {
  std::vector<std::string> L;
  Log = &L;
  TOwned<TProbe> Root(new TProbe(nullptr));
  Root->SetNameValue("Root");
  TProbe* A = new TProbe(Root.get());
  A->SetNameValue("A");
  TProbe* B = new TProbe(Root.get());
  B->SetNameValue("B");
  EXPECT_EQ(Root->ComponentCount(), 2);
  EXPECT_EQ(Root->FindComponent("b"), B);
  Root.reset();
  Log = nullptr;
  // The derived destructor body runs before the base destroys the owned components.
  EXPECT_EQ(L, (std::vector<std::string>{"before Root", "~Root", "before B", "~B", "before A", "~A"}));
}

TEST(ComponentTest, DuplicateAndInvalidNamesAreRejected) {
  TOwned<TComponent> Root(new TComponent(nullptr));
  TComponent* A = new TComponent(Root.get());
  A->SetNameValue("First");
  TComponent* B = new TComponent(Root.get());
  EXPECT_THROW(B->SetNameValue("first"), EComponentError);
  EXPECT_THROW(B->SetNameValue("1bad"), EComponentError);
  EXPECT_EQ(B->Name(), "");
}

// The owner finds its components by name, without case, through every way a
// name or an ownership changes: a rename (also of the case alone), a move to
// another owner, and the component's destruction.
TEST(ComponentTest, FindComponentFollowsRenamesMovesAndFrees) {
  TOwned<TComponent> Root(new TComponent(nullptr));
  TOwned<TComponent> Other(new TComponent(nullptr));
  TComponent* A = new TComponent(Root.get());
  A->SetNameValue("Alpha");
  EXPECT_EQ(Root->FindComponent("ALPHA"), A);
  A->SetNameValue("Beta");
  EXPECT_EQ(Root->FindComponent("alpha"), nullptr);
  EXPECT_EQ(Root->FindComponent("beta"), A);
  A->SetNameValue("BETA");  // the case alone: still found, under both spellings
  EXPECT_EQ(Root->FindComponent("Beta"), A);
  EXPECT_EQ(A->Name(), "BETA");
  // The old name is free for another once the rename is done.
  TComponent* B = new TComponent(Root.get());
  B->SetNameValue("Alpha");
  EXPECT_EQ(Root->FindComponent("alpha"), B);
  // A refused rename leaves both names where they were.
  EXPECT_THROW(B->SetNameValue("beta"), EComponentError);
  EXPECT_EQ(Root->FindComponent("alpha"), B);
  EXPECT_EQ(Root->FindComponent("beta"), A);
  // Moved to another owner: found there, no longer here.
  Root->RemoveComponent(B);
  Other->InsertComponent(B);
  EXPECT_EQ(Root->FindComponent("alpha"), nullptr);
  EXPECT_EQ(Other->FindComponent("ALPHA"), B);
  // Cleared names and freed components are not found.
  A->SetNameValue("");
  EXPECT_EQ(Root->FindComponent("beta"), nullptr);
  B->Free();
  EXPECT_EQ(Other->FindComponent("alpha"), nullptr);
  EXPECT_EQ(Other->FindComponent(""), nullptr);
}

TEST(ClassTest, FactoryCreatesWithOwnerAndRunsAfterConstruction) {
  RegisterClass(TProbe::StaticClass());
  TComponentClass C = FindClass("TProbe");
  ASSERT_EQ(C, TProbe::StaticClass());
  EXPECT_TRUE(C->InheritsFrom(TComponent::StaticClass()));
  EXPECT_FALSE(TComponent::StaticClass()->InheritsFrom(C));
  TOwned<TComponent> Root(new TComponent(nullptr));
  TComponent* Obj = C->Create(Root.get());
  EXPECT_EQ(Obj->Owner(), Root.get());
  EXPECT_TRUE(static_cast<TProbe*>(Obj)->Constructed);
  EXPECT_EQ(Obj->ClassType(), C);
  EXPECT_THROW(FindClass("TNoSuchClass"), EClassNotFound);
  UnRegisterClass(C);
}

TEST(ClassTest, PropertiesListBaseFirstAndSetThroughSetter) {
  auto Props = TProbe::StaticClass()->Properties();
  ASSERT_EQ(Props.size(), 3u);
  EXPECT_STREQ(Props[0]->Name, "Name");
  EXPECT_STREQ(Props[1]->Name, "Tag");
  EXPECT_STREQ(Props[2]->Name, "Level");
  EXPECT_STREQ(Props[2]->SetterName, "SetLevel");
  TOwned<TProbe> P(new TProbe(nullptr));
  SetPropValue(P.get(), *Props[2], Int64{7});
  EXPECT_EQ(P->Level, 7);
  EXPECT_EQ(std::get<Int64>(GetPropValue(P.get(), *Props[2])), 7);
}

}  // namespace
