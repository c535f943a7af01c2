/*
 * Builds the Tools menu file. ReadTools deciphers and parses CFG/ZAM_TLS.xml and keeps, for each
 * element under the root, a name, the deciphered TextHelp and the deciphered values of the rule
 * named by ctx.menu_rule. BuildToolsMenu writes the standard header, a disabled title entry and a
 * back block. It then writes one entry per tool value that splits into a kernel part and an APPEND
 * part, and ends with the back, reboot and closing blocks. Catalogue problems only log and leave
 * entries out; a failed write is reported and gives false.
 */
#include "bootmenus/tools_menu.h"

#include <filesystem>
#include <vector>

#include "bootmenus/splits.h"
#include "bootmenus/syslinux_blocks.h"
#include "catalogue/xml.h"
#include "core/cipher.h"
#include "core/cipherfile.h"
#include "core/globals.h"

namespace velno {

namespace {

// A catalogue tool: its display name, its help text and its menu values. Each value becomes one
// entry, so a tool with no values writes nothing.
struct Tool {
  std::string name;
  std::string help;
  std::vector<std::string> values;
};

// The first attribute when attributes are taken by the length of their
// names and then by their character codes.
pugi::xml_attribute FirstByLength(pugi::xml_node node) {
  // Example: between "nameXML" and "id", "id" wins because it is shorter; between "ab" and "aa",
  // "aa" wins on character codes. A node without attributes gives a null attribute.
  pugi::xml_attribute best;
  for (pugi::xml_attribute a : node.attributes()) {
    if (!best) {
      best = a;
      continue;
    }
    const std::string_view n = a.name(), b = best.name();
    if (n.size() < b.size() || (n.size() == b.size() && n < b)) best = a;
  }
  return best;
}

// The tools of the catalogue, with the values of the context's rule.
std::vector<Tool> ReadTools(const MenuContext& ctx) {
  std::vector<Tool> tools;
  const std::string path = ProgramPath("CFG/ZAM_TLS.xml");
  std::error_code ec;
  // A missing catalogue is not logged; the file is written with no tool entries.
  if (!std::filesystem::exists(path, ec)) return tools;
  std::string text;
  try {
    text = ReadCipheredFile(path);
  } catch (const std::exception& e) {
    ctx.sink->Log("Tools menu: " + path + " not read: " + e.what());
    return tools;
  }
  pugi::xml_document doc;
  std::string error;
  // An empty deciphered text is treated like a parse failure.
  if (text.empty() || !XmlTryParse(doc, text, &error)) {
    ctx.sink->Log("Tools menu: " + path + " cannot be deciphered or read" + (error.empty() ? "" : ": " + error) +
                  "; no tool entries");
    return tools;
  }
  for (pugi::xml_node node : XmlRoot(doc).children()) {
    if (node.type() != pugi::node_element) continue;
    Tool tool;
    tool.name = FirstByLength(node).value();
    // Rules come from the tool's first element child, skipping text or comment nodes before it.
    // With no such child, container is null and the loop below sees no children.
    pugi::xml_node container = node.first_child();
    while (container && container.type() != pugi::node_element) container = container.next_sibling();
    for (pugi::xml_node rule : container.children()) {
      if (rule.type() != pugi::node_element) continue;
      const std::string name = FirstByLength(rule).value();
      // Only the context's rule and TextHelp are kept. Several rules with the context's name each
      // add a value, in document order.
      if (name != ctx.menu_rule && name != "TextHelp") continue;
      std::string value;
      try {
        value = DecipherText(XmlText(rule), DataKey);
      } catch (const ConversionError&) {
        ctx.sink->Log("Tools menu: rule " + name + " of " + tool.name + " cannot be deciphered");
        // Only this rule is dropped; the tool keeps its other values.
        continue;
      }
      if (name == "TextHelp")
        tool.help = value;
      else
        tool.values.push_back(value);
    }
    tools.push_back(std::move(tool));
  }
  return tools;
}

}  // namespace

bool BuildToolsMenu(const MenuContext& ctx) {
  std::error_code ec;
  // Errors are ignored here; a folder that cannot be made shows up as the file's create error.
  std::filesystem::create_directories(ctx.menu_folder, ec);
  SyslinuxFile f(ctx.menu_folder + "tools.cfg");
  WriteStandardHeader(f, ctx);
  f.Line("label -");
  f.Line("MENU LABEL Tools:");
  f.Line("MENU DISABLE");
  WriteBackBlock(f, ctx);
  f.Line("#");
  // Tool entries are skipped once the header has failed. The closing blocks below still call Line,
  // which writes nothing after a failure.
  if (f.ok()) {
    for (const Tool& tool : ReadTools(ctx)) {
      for (const std::string& value : tool.values) {
        // parts[0] becomes the kernel line and parts[1] the APPEND lines. A value with fewer than
        // two parts is logged and skipped.
        const std::vector<std::string> parts = SplitMenuValue(OneLine(value));
        if (parts.size() < 2) {
          ctx.sink->Log("Tools menu: value of " + tool.name + " without APPEND part skipped: " + OneLine(value));
          continue;
        }
        f.Line("#boot di " + tool.name);
        f.Line("LABEL " + tool.name);
        // The caret goes on every tool label in update contexts, but otherwise only on the one
        // named tool.
        const bool caret = ctx.IsUpdate() || tool.name == "TestDisk/PhotoRec/LiloPwd";
        f.Line((caret ? "MENU LABEL ^" : "MENU LABEL ") + tool.name);
        f.Line("MENU INDENT 1");
        f.Line("    " + parts[0]);
        const std::vector<std::string> lines = SplitCrlfTokens(parts[1]);
        // The first token follows "APPEND "; each later token goes on its own line, indented by
        // four spaces.
        for (size_t i = 0; i < lines.size(); ++i) f.Line((i == 0 ? "    APPEND " : "    ") + lines[i]);
        WriteHelpBlock(f, tool.help);
        f.Line("#");
      }
    }
  }
  WriteBackBlock(f, ctx);
  WriteRebootBlock(f);
  WriteClosingLine(f);
  if (!f.Close()) {
    ReportMenuFileError(ctx, f);
    return false;
  }
  return true;
}

}  // namespace velno
