// The component object model: TPersistent, TComponent with its owner and owned
// components, class references (TMetaClass: the virtual constructor, the
// published properties and methods), the class registry, and
// RegisterComponents.
//
// Thread: components and their ownership tree belong to the main thread; the
// class registry and RegisterComponents are safe from any thread.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <string_view>
#include <vector>

#include "rtl/Events.h"
#include "rtl/System.h"
#include "rtl/TypInfo.h"

namespace Classes {
class TComponent;
class TFiler;
class TReader;
class TWriter;
}  // namespace Classes

namespace System {

// A class reference: one object per class, standing for the class at run time.
// Immutable: every query is safe from any thread; Create belongs to the owner's thread.
class PACKAGE TMetaClass {
 public:
  using TComponent = Classes::TComponent;
  using TFactory = TComponent* (*)(TComponent* Owner);

  TMetaClass(const char* Name, const TMetaClass* Parent, TFactory Factory,
             std::span<const TPropInfo> Properties = {},
             std::span<const TMethodInfo> Methods = {}) noexcept
      : FName(Name), FParent(Parent), FFactory(Factory), FProperties(Properties),
        FMethods(Methods) {}
  TMetaClass(const TMetaClass&) = delete;
  TMetaClass& operator=(const TMetaClass&) = delete;

  const char* ClassName() const noexcept { return FName; }
  const TMetaClass* ClassParent() const noexcept { return FParent; }
  bool InheritsFrom(const TMetaClass* Other) const noexcept;

  // The virtual constructor: creates an instance owned by Owner and runs its
  // AfterConstruction. Raises EInvalidOperation for a class without one.
  TComponent* Create(TComponent* Owner) const;
  bool CanCreate() const noexcept { return FFactory != nullptr; }

  // This class's own published properties and methods, in declaration order.
  std::span<const TPropInfo> OwnProperties() const noexcept { return FProperties; }
  std::span<const TMethodInfo> OwnMethods() const noexcept { return FMethods; }
  // Every published property, the base classes' first.
  std::vector<const TPropInfo*> Properties() const;
  const TPropInfo* FindProperty(std::string_view Name) const noexcept;
  // A published method of this class or a base class, or null.
  const TMethodInfo* FindMethod(std::string_view Name) const noexcept;
  // The name of the published method whose code is Code, or empty.
  std::string MethodName(TCodePointer Code) const;

  // The base address of the shared object that defines this class.
  const void* Module() const noexcept;

  // The factory for a component class with the usual constructor.
  template <class T>
  static TComponent* Factory(TComponent* Owner) {
    T* Obj = new T(Owner);
    Obj->AfterConstruction();
    return Obj;
  }

 private:
  const char* FName;
  const TMetaClass* FParent;
  TFactory FFactory;
  std::span<const TPropInfo> FProperties;
  std::span<const TMethodInfo> FMethods;
};

}  // namespace System

namespace Classes {

using TComponentClass = System::TClass;

// Declares the class-reference members inside a class body:
//   class TMyComponent : public TComponent { DECLARE_CLASS(TMyComponent) ... };
#define DECLARE_CLASS(ClassName)                          \
 public:                                                  \
  static const ::System::TMetaClass* StaticClass() noexcept; \
  const ::System::TMetaClass* ClassType() const noexcept override { return StaticClass(); }

// Reads and writes a property of an object by its metadata, through the
// property's getter and setter. Thread and locks: those of the getter and
// setter (a component's setters run in their caller's thread).
PACKAGE TPropValue GetPropValue(const TObject* Instance, const TPropInfo& Prop);
// SetPropValue raises EInvalidOperation for a number outside Prop's range
// (CheckPropRange's message) before the setter runs.
PACKAGE void SetPropValue(TObject* Instance, const TPropInfo& Prop, const TPropValue& Value);
// Raises EInvalidOperation unless Value lies in the range of Instance's
// published property Name, with a message that names the component, the
// property, the value and the range ("TVNSineGenerator 'Sine1'.BufferSize:
// 0 is out of range (1..16777216)"). Setters call it, so the range in the
// class's table is the one rule for both. Thread: any. Locks: none.
PACKAGE void CheckPropRange(const TObject& Instance, const char* Name, double Value);

// Raised by the component model: a duplicate or invalid name, a bad registration.
class PACKAGE EComponentError : public Exception {
 public:
  using Exception::Exception;
  ~EComponentError() override;
};
// Raised when a class reference cannot be found by name.
class PACKAGE EClassNotFound : public Exception {
 public:
  using Exception::Exception;
  ~EClassNotFound() override;
};

class PACKAGE TPersistent : public TObject {
  DECLARE_CLASS(TPersistent)
  // The form streaming calls DefineProperties.
  friend class TReader;
  friend class TWriter;

 public:
  TPersistent() noexcept = default;
  ~TPersistent() override;

 protected:
  // Copies this object into Dest; the default raises EConvertError-like EInvalidOperation.
  virtual void AssignTo(TPersistent* Dest) const;
  // Lets a class store data that is not a published property.
  virtual void DefineProperties(TFiler& Filer);

 public:
  // Copies Source into this object; the default asks Source to AssignTo this.
  virtual void Assign(const TPersistent* Source);
};

enum class TOperation : std::uint8_t { opInsert, opRemove };

// The component state flags.
enum class TComponentStateFlag : std::uint16_t {
  csLoading = 1 << 0,
  csReading = 1 << 1,
  csWriting = 1 << 2,
  csDestroying = 1 << 3,
  csDesigning = 1 << 4,
  csUpdating = 1 << 5,
};
class TComponentState {
 public:
  constexpr TComponentState() noexcept = default;
  constexpr bool Contains(TComponentStateFlag F) const noexcept {
    return (FBits & static_cast<std::uint16_t>(F)) != 0;
  }
  constexpr void Include(TComponentStateFlag F) noexcept { FBits |= static_cast<std::uint16_t>(F); }
  constexpr void Exclude(TComponentStateFlag F) noexcept {
    FBits &= static_cast<std::uint16_t>(~static_cast<std::uint16_t>(F));
  }
  constexpr bool Empty() const noexcept { return FBits == 0; }

 private:
  std::uint16_t FBits = 0;
};

// A component: has a name and an owner, owns the components it is owner of and
// frees them (last created first) when it is destroyed. Publishes Name and Tag.
// Thread: main thread, as the whole ownership tree.
class PACKAGE TComponent : public TPersistent {
  DECLARE_CLASS(TComponent)
 public:
  explicit TComponent(TComponent* AOwner);
  ~TComponent() override;
  void BeforeDestruction() override;

  TComponent* Owner() const noexcept { return FOwner; }
  int ComponentCount() const noexcept { return static_cast<int>(FComponents.size()); }
  TComponent* Components(int Index) const { return FComponents.at(static_cast<std::size_t>(Index)); }
  TComponent* FindComponent(std::string_view AName) const noexcept;

  const std::string& Name() const noexcept { return FName; }
  // Renames through ValidateRename and the virtual SetName.
  void SetNameValue(const std::string& NewName) { SetName(NewName); }
  Integer Tag() const noexcept { return FTag; }
  void SetTag(Integer Value) noexcept { FTag = Value; }

  TComponentState ComponentState() const noexcept { return FComponentState; }
  // For designers and the form reader.
  void SetDesigning(bool Value, bool IncludeOwned = true);
  void SetLoadingState(bool Value) noexcept;

  // Ownership changes; the owner frees what it holds.
  void InsertComponent(TComponent* AComponent);
  void RemoveComponent(TComponent* AComponent);
  // Asks to be told (Notification opRemove) when AComponent goes, even if it has another owner.
  void FreeNotification(TComponent* AComponent);
  void RemoveFreeNotification(TComponent* AComponent);

  // Frees every owned component, the last one first.
  void DestroyComponents();

  static bool IsValidIdent(std::string_view Ident) noexcept;

  // Where a designer shows the component: the top left corner of its box on
  // the designer's canvas. A form stores it as the lines DesignLeft and
  // DesignTop, for designers alone; a component without one stores nothing,
  // so a form that never met a designer keeps its text, and an application
  // that reads a form keeps the position here and uses it for nothing.
  // Thread: main, as the ownership tree.
  struct TDesignPos {
    Integer Left = 0;
    Integer Top = 0;
    friend bool operator==(const TDesignPos&, const TDesignPos&) = default;
  };
  const std::optional<TDesignPos>& DesignPos() const noexcept { return FDesignPos; }
  void SetDesignPos(std::optional<TDesignPos> Pos) noexcept { FDesignPos = Pos; }

 protected:
  // A component stores its designer position (DesignPos) beside its
  // published properties; the override is the place for a derived class to
  // add data of its own (calling this one). Thread: main.
  void DefineProperties(TFiler& Filer) override;

  // Virtuals in the platform's slot order.
  virtual void Loaded();
  virtual void Notification(TComponent* AComponent, TOperation Operation);
  // Reads the component's stored properties; the default is Reader.ReadData(this).
  virtual void ReadState(TReader& Reader);
  virtual void SetName(const std::string& NewName);
  virtual void UpdateRegistry(bool Register, const std::string& ClassID, const std::string& ProgID);
  virtual void ValidateRename(TComponent* AComponent, const std::string& CurName,
                              const std::string& NewName);
  // Writes the component's properties (and a root's components); the default
  // is Writer.WriteData(this).
  virtual void WriteState(TWriter& Writer);

 public:
  virtual bool QueryInterface(const TGUID& IID, void** Obj);

  // Calls Loaded; the form reader's entry point.
  void DoLoaded() { Loaded(); }

 private:
  friend class TReader;
  friend class TWriter;
  void Insert(TComponent* AComponent);
  void Remove(TComponent* AComponent);
  void RemoveNotification(TComponent* AComponent);

  TComponent* FOwner = nullptr;
  std::string FName;
  Integer FTag = 0;
  std::vector<TComponent*> FComponents;
  // The named ones among FComponents by their lower-case name, so a look-up
  // (every reference a form reads, every rename) does not scan them all.
  std::unordered_map<std::string, TComponent*> FNameIndex;
  std::vector<TComponent*> FFreeNotifies;
  TComponentState FComponentState;
  std::optional<TDesignPos> FDesignPos;
};

// The class registry that form loading searches. RegisterComponents registers
// too. Thread: any.
PACKAGE void RegisterClass(TComponentClass Class);
PACKAGE void RegisterClasses(std::span<const TComponentClass> ClassList);
PACKAGE void UnRegisterClass(TComponentClass Class);
// Removes every class defined in the shared object whose base address is Module.
PACKAGE void UnRegisterModuleClasses(const void* Module);
PACKAGE TComponentClass GetClass(std::string_view Name) noexcept;
// Every registered class, in registration order (a snapshot).
PACKAGE std::vector<TComponentClass> RegisteredClasses();
// Like GetClass, but raises EClassNotFound naming the class.
PACKAGE TComponentClass FindClass(std::string_view Name);

// Puts the classes on a page of the designer's palette, in order, and registers
// them for streaming. Forwards to RegisterComponentsProc, which the designer
// (the VCL's palette) installs; without one it raises EComponentError.
// Thread: any.
PACKAGE void RegisterComponents(const std::string& Page, std::span<const TComponentClass> Classes);
inline void RegisterComponents(const std::string& Page,
                               std::initializer_list<TComponentClass> Classes) {
  RegisterComponents(Page, std::span<const TComponentClass>(Classes.begin(), Classes.size()));
}

using TRegisterComponentsProc =
    std::function<void(const std::string& Page, std::span<const TComponentClass> Classes)>;
// Installs the designer's registration procedure (null removes it).
PACKAGE void SetRegisterComponentsProc(TRegisterComponentsProc Proc);
// The installed registration procedure (empty when none), so a host can wrap it.
PACKAGE TRegisterComponentsProc GetRegisterComponentsProc();

}  // namespace Classes

#ifndef VN_NO_USING_NAMESPACE
using namespace Classes;
#endif
