#!/usr/bin/env python3
"""The path-call check (scripts/check-path-calls.py) on small objects compiled
here from tests/support/path_calls_fixture: base/ holds a by-path helper, a
kept caller, a function that names its own place and a caller through the
held place; forms/ holds one new function for each way a call by path can be
spelt (std::fopen, std::basic_ofstream, syscall(SYS_open), a macro, a
namespace alias, AT_FDCWD through a variable, a directory entry's refresh,
truncate64, chdir, lchmod, a function pointer, the helper at a new caller,
std::system, an inline function of a header, a lambda, the path calls of
pugixml, OpenSSL and curl, dlsym, the checked forms of _FORTIFY_SOURCE, a
unix socket's bind and connect, std::experimental::filesystem, classes of
other namespaces named as the exempt ones, a name that starts "__", a static
object's initializer, a caller through a vtable). Each form added to the
base makes the check fail and name its function; a reason that starts
TODO or GAP fails, and so does an entry of no function; --update adds the
missing entries as TODO and keeps the reasons given.

Usage: check_path_calls_test.py [C++ compiler]"""
import os
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

SOURCE = Path(__file__).resolve().parent.parent.parent
SCRIPT = SOURCE / "scripts/check-path-calls.py"
FIXTURE = Path(__file__).resolve().parent / "path_calls_fixture"
CXX = sys.argv[1] if len(sys.argv) > 1 else os.environ.get("CXX", "c++")

# form file -> the function it must list (and, after it, others it lists too)
FORMS = {
    "std_fopen": ["ByStdFopen"],
    "basic_ofstream": ["ByBasicOfstream"],
    "syscall_open": ["BySyscallOpen"],
    "macro": ["ByMacro"],
    "namespace_alias": ["ByNamespaceAlias"],
    "at_fdcwd_variable": ["ByAtFdcwdVariable"],
    "directory_entry_refresh": ["ByDirectoryEntryRefresh"],
    "truncate64": ["ByTruncate64"],
    "chdir": ["ByChdir"],
    "lchmod": ["ByLchmod"],
    "function_pointer": ["PickDropper", "ByFunctionPointer"],
    "new_caller": ["ByHelperAtNewCaller"],
    "std_system": ["ByStdSystem"],
    "header_inline": ["ByHeaderInline"],
    "lambda": ["ByLambda"],
    # the libraries' calls by path, their C library's checked forms (built
    # with _FORTIFY_SOURCE), sockets, the older file-system namespace
    "pugixml_files": ["ByPugiSaveFile", "ByPugiLoadFile"],
    "openssl_files": ["ByBioNewFile", "ByBioReadFilename", "ByX509LoadCertFile", "ByStoreLoadLocations"],
    "curl_options": ["ByCurlCainfo", "ByCurlCookiefile"],
    "dlsym_call": ["ByDlsym"],
    "fortified": ["ByOpen2", "ByRealpathChk", "ByReadlinkChk"],
    "unix_socket": ["ByBind", "ByConnect"],
    "experimental_filesystem": ["ByExperimentalFilesystem"],
    # exempt by the full name only; no name skipped for its form
    "foreign_exempt_names": ["other::HeldFolder::Drop", "LinkWalk::Drop", "ByForeignNames"],
    "underscore_name": ["__DropQuietly"],
    # a static object's initializer, run from .init_array
    "static_constructor": ["static constructors"],
}
# Files built with the C library's checked forms, and the forms they must hold.
FORTIFIED = {"fortified.cpp": [b"__open_2", b"__realpath_chk", b"__readlink_chk"]}

READER = "core/helpers.cpp | ReadRegularFile | given | reads the file its caller names, so each caller is listed\n"
OWN_LOG = "core/helpers.cpp | WriteOwnLog | %s | the fixture's own log below /var/lib/fixture, which only root can change\n"
KEPT = "creation/kept.cpp | KeptReader | given | %s\n"
BASE = READER + OWN_LOG % "own" + KEPT % "reads the fixture's program folder, which only root can change"

failures = []


def check(cond, what):
    if not cond:
        failures.append(what)


def compile_all(tmp):
    """Every fixture source compiled as the libraries are, in parallel; the
    objects keep the tree's relative names."""
    jobs = []
    for src in sorted(FIXTURE.rglob("*.cpp")):
        rel = src.relative_to(FIXTURE)
        out = tmp / "obj" / (rel.as_posix() + ".o")
        out.parent.mkdir(parents=True, exist_ok=True)
        cmd = [CXX, "-std=c++20", "-O2", "-g", "-Wall", "-Wextra", "-Werror", "-ffunction-sections", "-c",
               str(src), "-o", str(out)]
        if src.name in FORTIFIED:
            cmd[1:1] = ["-U_FORTIFY_SOURCE", "-D_FORTIFY_SOURCE=2"]
        jobs.append((rel, subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)))
    for rel, p in jobs:
        out = p.communicate()[0]
        if p.returncode != 0:
            print("%s did not compile:\n%s" % (rel, out))
            sys.exit(1)
    for name, forms in FORTIFIED.items():
        data = (tmp / "obj/forms/creation" / (name + ".o")).read_bytes()
        check(all(f + b"\0" in data for f in forms), "%s does not call %s" % (name, forms))
    return tmp / "obj"


def tree(tmp, name, *forms):
    """An object folder with the base and the given forms (creation/<form>.cpp.o)."""
    root = tmp / name
    shutil.copytree(tmp / "obj" / "base", root)
    for form in forms:
        shutil.copy(tmp / "obj" / "forms/creation" / (form + ".cpp.o"), root / "creation")
    return root


def run(objects, allow, *extra):
    r = subprocess.run([sys.executable, str(SCRIPT), "--root", str(FIXTURE / "base"), "--objects", str(objects),
                        "--allow", str(allow), *extra], capture_output=True, text=True)
    return r.returncode, r.stdout + r.stderr


with tempfile.TemporaryDirectory() as t:
    tmp = Path(t)
    compile_all(tmp)
    allow = tmp / "allowed.txt"
    base = tree(tmp, "base")

    # The base with its entries passes: the held place's own calls, a caller
    # through it and a caller of a function that names its own place are
    # listed nowhere, nor are comments and texts.
    allow.write_text(BASE)
    code, out = run(base, allow)
    check(code == 0, "the base with every entry failed:\n" + out)

    # Without entries, each by-path function of the base is named; nothing else.
    allow.write_text("")
    code, out = run(base, allow)
    for name in ("core/helpers.cpp: ReadRegularFile", "core/helpers.cpp: WriteOwnLog",
                 "creation/kept.cpp: KeptReader"):
        check(code == 1 and name in out, "no allow-list: %s not named:\n%s" % (name, out))
    for absent in ("OpenBelow", "Plain"):
        check(absent not in out, "%s was listed:\n%s" % (absent, out))

    # Each spelling, added to the base, fails the check and is named.
    allow.write_text(BASE)
    for form, names in FORMS.items():
        code, out = run(tree(tmp, form, form), allow)
        check(code == 1, "%s: the check passed:\n%s" % (form, out))
        for name in names:
            check("creation/%s.cpp: %s reaches the file system by a path" % (form, name) in out,
                  "%s: %s not named:\n%s" % (form, name, out))
        check("KeptReader reaches" not in out and "ReadRegularFile reaches" not in out,
              "%s: a kept function named:\n%s" % (form, out))
    # A virtual function kept as taking its caller's path lists the callers
    # of the function it overrides, which reach it through the vtable; kept
    # as naming its own places, it lists none.
    service = "creation/virtual_service.cpp | QueueListService::LoadList | %s | reads the list file it is handed\n"
    allow.write_text(BASE + service % "given")
    code, out = run(tree(tmp, "virtual", "virtual_service", "virtual_caller"), allow)
    check(code == 1 and "creation/virtual_caller.cpp: StartupThroughService reaches the file system by a path "
          "(QueueListService::LoadList)" in out, "a caller through the vtable was not named:\n" + out)
    allow.write_text(BASE + service % "own")
    code, out = run(tmp / "virtual", allow)
    check(code == 0, "a virtual function kept as own listed its callers:\n" + out)
    allow.write_text(BASE)

    # An inline function of a header that two files use is listed as "inline".
    code, out = run(tree(tmp, "header_inline_check", "header_inline", "header_inline_also"), allow)
    check("inline: IsThere reaches the file system by a path" in out
          and "creation/header_inline_also.cpp: AlsoByHeaderInline reaches" in out,
          "an inline function of a header used by two files is not named as inline:\n" + out)

    # A function kept as naming its own place lists its callers once it is
    # kept as taking its caller's path.
    allow.write_text(READER + OWN_LOG % "given" + KEPT % "reads the fixture's program folder, root's alone")
    code, out = run(base, allow)
    check(code == 1 and "creation/kept.cpp: ThroughTheHeldPlace reaches" in out,
          "a caller of a function that takes its caller's path passed:\n" + out)

    # Reasons that are no reasons, and an entry of no function.
    for reason in ("TODO", "TODO: later", "todo - later", "gap: x", "GAP: the user's folder", "Gap", "FIXME"):
        allow.write_text(READER + OWN_LOG % "own" + KEPT % reason)
        code, out = run(base, allow)
        check(code == 1 and "an entry without its reason" in out, "the reason %r passed:\n%s" % (reason, out))
    allow.write_text(READER + OWN_LOG % "own" + KEPT % "safe")
    code, out = run(base, allow)
    check(code == 1 and "a reason too short" in out, "a one-word reason passed:\n" + out)
    allow.write_text(BASE + "creation/kept.cpp | Gone | given | the function went away since it was kept\n")
    code, out = run(base, allow)
    check(code == 1 and "an entry that matches no listed function (drop it): creation/kept.cpp | Gone" in out,
          "an entry of no function passed:\n" + out)
    allow.write_text(BASE.replace("| given | reads the file", "| maybe | reads the file"))
    code, out = run(base, allow)
    check(code == 1 and "not <file> | <function> | own or given | <reason>" in out, "a bad kind passed:\n" + out)

    # --update keeps the reasons, adds the new functions as TODO (which then
    # fail) and drops the entries of no function.
    allow.write_text(BASE + "creation/kept.cpp | Gone | given | the function went away since it was kept\n")
    code, out = run(tree(tmp, "update", "new_caller"), allow, "--update")
    text = allow.read_text()
    check(code == 0 and READER in text and OWN_LOG % "own" in text and "| Gone |" not in text
          and "creation/new_caller.cpp | ByHelperAtNewCaller | given | TODO\n" in text,
          "--update did not keep the reasons, add the TODO and drop the stale entry:\n" + text + out)
    check(text.startswith("# The functions of the root job's libraries"), "--update lost the list's head:\n" + text)
    code, out = run(tmp / "update", allow)
    check(code == 1 and "an entry without its reason (TODO): creation/new_caller.cpp | ByHelperAtNewCaller" in out,
          "the updated list passed with its TODO:\n" + out)

    # --why shows the chain from a caller to the call.
    code, out = run(tmp / "update", allow, "--why", "ByHelperAtNewCaller")
    check(code == 0 and "ByHelperAtNewCaller -> ReadRegularFile -> open" in out, "--why shows no chain:\n" + out)

if failures:
    print("\n\n".join(failures))
    sys.exit(1)
print("ok")
