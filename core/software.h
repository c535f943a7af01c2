// The catalogue item and its name/value rules. Plain data: one getter and one
// setter per field, no behaviour beyond construction and field access.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace velno {

class Rule {
 public:
  Rule() = default;
  Rule(std::string name, std::string value) : name_(std::move(name)), value_(std::move(value)) {}
  const std::string& GetName() const { return name_; }
  void SetName(std::string v) { name_ = std::move(v); }
  const std::string& GetValue() const { return value_; }
  void SetValue(std::string v) { value_ = std::move(v); }

 private:
  std::string name_;
  std::string value_;
};

// A rule list is held by reference: SetRegole replaces the reference and
// leaves the list held before alone. A copy made by CloneSoftware owns a list
// of new rules; the category list is shared between an item and its copies.
using RuleList = std::vector<std::shared_ptr<Rule>>;
using RuleListPtr = std::shared_ptr<RuleList>;
using CategoryList = std::vector<std::string>;
using CategoryListPtr = std::shared_ptr<CategoryList>;

#define VELNO_TEXT_FIELD(Name)                              \
 public:                                                    \
  const std::string& Get##Name() const { return Name##_; } \
  void Set##Name(std::string v) { Name##_ = std::move(v); } \
                                                            \
 private:                                                   \
  std::string Name##_;

#define VELNO_FLAG_FIELD(Name)                  \
 public:                                        \
  bool Get##Name() const { return Name##_; }   \
  void Set##Name(bool v) { Name##_ = v; }      \
                                                \
 private:                                       \
  bool Name##_ = false;

class Software {
 public:
  Software() : Regole_(std::make_shared<RuleList>()) {}

  VELNO_TEXT_FIELD(ID)
  VELNO_TEXT_FIELD(Name)
  VELNO_FLAG_FIELD(Derived)
  VELNO_TEXT_FIELD(Derivata)
  VELNO_TEXT_FIELD(NameISO)
  VELNO_TEXT_FIELD(IsoFile)
  VELNO_TEXT_FIELD(Version)
  VELNO_TEXT_FIELD(IsoVersion)
  VELNO_TEXT_FIELD(PathIso)
  VELNO_TEXT_FIELD(TextHelp)
  VELNO_TEXT_FIELD(LinkDownload)
  VELNO_TEXT_FIELD(LinkHome)
  VELNO_FLAG_FIELD(HasCategoria)

 public:
  // The item's categories; null until a loader sets a list.
  const CategoryListPtr& GetCategorie() const { return Categorie_; }
  void SetCategorie(CategoryListPtr v) { Categorie_ = std::move(v); }
  // The item's rules, in catalogue order; never null.
  const RuleListPtr& GetRegole() const { return Regole_; }
  void SetRegole(RuleListPtr v) { Regole_ = v ? std::move(v) : std::make_shared<RuleList>(); }

 private:
  CategoryListPtr Categorie_;
  RuleListPtr Regole_;

  VELNO_TEXT_FIELD(CatalogueFile)
  VELNO_FLAG_FIELD(HasTipo)
  VELNO_TEXT_FIELD(Tipo)
  VELNO_TEXT_FIELD(DirEstrazione)
  VELNO_FLAG_FIELD(CreaPersistenza)
  VELNO_TEXT_FIELD(Persistence)
  VELNO_FLAG_FIELD(Overwrite)
  VELNO_TEXT_FIELD(NomeSoftware)
  VELNO_TEXT_FIELD(NomeBCD)
  VELNO_TEXT_FIELD(NomeWim)
  VELNO_TEXT_FIELD(NomeMenuPE)
  VELNO_TEXT_FIELD(Note)
  VELNO_FLAG_FIELD(Installed)
};

#undef VELNO_TEXT_FIELD
#undef VELNO_FLAG_FIELD

using SoftwarePtr = std::shared_ptr<Software>;
// An owning list of items (a catalogue list, the selection, a thread's copies).
using SoftwareList = std::vector<SoftwarePtr>;

// An independent copy: every field equal, a new rule list of new rules, the
// same category list object.
SoftwarePtr CloneSoftware(const Software& source);

}  // namespace velno
