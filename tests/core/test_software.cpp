/*
 * Tests the Software item and its clone, and the program's version texts. CloneSoftware copies
 * every field and makes new rule objects in the same order, so changing a clone's rule leaves the
 * source's rule alone. The category list is shared by pointer, so a category added through the
 * clone shows in both.
 */
#include <gtest/gtest.h>

#include "core/software.h"
#include "core/version.h"

namespace velno {
namespace {

TEST(SoftwareTest, NewItemIsEmpty) {
  Software s;
  EXPECT_TRUE(s.GetID().empty());
  EXPECT_FALSE(s.GetDerived());
  EXPECT_EQ(s.GetCategorie(), nullptr);
  // A new item already has an empty rule list, never a null one, while its categories start null.
  ASSERT_NE(s.GetRegole(), nullptr);
  EXPECT_TRUE(s.GetRegole()->empty());
  SoftwarePtr c = CloneSoftware(s);
  EXPECT_EQ(c->GetCategorie(), nullptr);
  EXPECT_TRUE(c->GetRegole()->empty());
}

TEST(SoftwareTest, CloneCopiesFieldsOwnsRulesSharesCategories) {
  Software s;
  s.SetID("AV01");
  s.SetName("Rescue");
  s.SetDerived(true);
  s.SetPersistence("512");
  s.SetOverwrite(true);
  s.SetNomeBCD("bcd1");
  s.SetInstalled(true);
  s.SetNote("n");
  auto cats = std::make_shared<CategoryList>(CategoryList{"Antivirus"});
  s.SetCategorie(cats);
  s.GetRegole()->push_back(std::make_shared<Rule>("Extract", "a"));
  s.GetRegole()->push_back(std::make_shared<Rule>("Copy", "b"));

  SoftwarePtr c = CloneSoftware(s);
  EXPECT_EQ(c->GetID(), "AV01");
  EXPECT_EQ(c->GetName(), "Rescue");
  EXPECT_TRUE(c->GetDerived());
  EXPECT_EQ(c->GetPersistence(), "512");
  EXPECT_TRUE(c->GetOverwrite());
  EXPECT_EQ(c->GetNomeBCD(), "bcd1");
  EXPECT_TRUE(c->GetInstalled());
  EXPECT_EQ(c->GetNote(), "n");
  ASSERT_EQ(c->GetRegole()->size(), 2u);
  EXPECT_EQ((*c->GetRegole())[0]->GetName(), "Extract");  // order kept
  EXPECT_EQ((*c->GetRegole())[1]->GetValue(), "b");

  (*c->GetRegole())[0]->SetValue("changed");
  EXPECT_EQ((*s.GetRegole())[0]->GetValue(), "a");
  c->GetCategorie()->push_back("Utility");
  // The clone's push reached the source's list: Antivirus plus Utility makes 2.
  EXPECT_EQ(s.GetCategorie()->size(), 2u);
}

TEST(SoftwareTest, SetRegoleLeavesTheOldListAlone) {
  Software s;
  RuleListPtr old = s.GetRegole();
  old->push_back(std::make_shared<Rule>("a", "1"));
  // SetRegole replaces only the pointer, so the list held before keeps its rule.
  s.SetRegole(std::make_shared<RuleList>());
  EXPECT_EQ(old->size(), 1u);
  EXPECT_TRUE(s.GetRegole()->empty());
}

TEST(VersionTest, VersionTexts) {
  EXPECT_EQ(GetAppVersionInfo().VersionString(), "4.0.0.0");
  EXPECT_EQ(ProgramVersion(), "4.0.0");
  AppVersionInfo two_digits(4, 0, 0, 12);
  EXPECT_EQ(ProgramVersion(two_digits), "4.0.0.");
  // Each {mjr} and {bld} placeholder is replaced wherever it appears, including a repeated one:
  // 4-4.12.
  EXPECT_EQ(two_digits.VersionString("{mjr}-{mjr}.{bld}"), "4-4.12");
}

}  // namespace
}  // namespace velno
