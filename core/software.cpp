/*
 * Copies a catalogue item so the copy can be edited on its own. Every text and flag field goes
 * through its setter. The rules are rebuilt as new Rule objects in a new list, so changing the
 * copy's rules leaves the source untouched. The category list pointer is copied, so source and
 * copy share one category list.
 */
#include "core/software.h"

namespace velno {

SoftwarePtr CloneSoftware(const Software& s) {
  auto c = std::make_shared<Software>();
  c->SetID(s.GetID());
  c->SetName(s.GetName());
  c->SetDerived(s.GetDerived());
  c->SetDerivata(s.GetDerivata());
  c->SetNameISO(s.GetNameISO());
  c->SetIsoFile(s.GetIsoFile());
  c->SetVersion(s.GetVersion());
  c->SetIsoVersion(s.GetIsoVersion());
  c->SetPathIso(s.GetPathIso());
  c->SetTextHelp(s.GetTextHelp());
  c->SetLinkDownload(s.GetLinkDownload());
  c->SetLinkHome(s.GetLinkHome());
  c->SetHasCategoria(s.GetHasCategoria());
  c->SetCategorie(s.GetCategorie());
  c->SetNote(s.GetNote());
  auto rules = std::make_shared<RuleList>();
  // GetRegole never returns null, so the reserve and the loop always have a list to read.
  rules->reserve(s.GetRegole()->size());
  for (const auto& r : *s.GetRegole()) rules->push_back(std::make_shared<Rule>(r->GetName(), r->GetValue()));
  c->SetRegole(rules);
  c->SetCatalogueFile(s.GetCatalogueFile());
  c->SetHasTipo(s.GetHasTipo());
  c->SetTipo(s.GetTipo());
  c->SetDirEstrazione(s.GetDirEstrazione());
  c->SetCreaPersistenza(s.GetCreaPersistenza());
  c->SetPersistence(s.GetPersistence());
  c->SetOverwrite(s.GetOverwrite());
  c->SetNomeSoftware(s.GetNomeSoftware());
  c->SetNomeWim(s.GetNomeWim());
  c->SetNomeMenuPE(s.GetNomeMenuPE());
  c->SetNomeBCD(s.GetNomeBCD());
  c->SetInstalled(s.GetInstalled());
  return c;
}

}  // namespace velno
