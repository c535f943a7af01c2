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
object's initializer, a caller through a vtable; and, written here, the C
library's exported aliases, GLib's file calls, tmpfile, catopen, a
thread-local function pointer and an import on no list); a namespace of the
exempt class's name, ioctl, curl's start, and functions reached through a
vtable alone (a lambda given to std::thread, the same and a streambuf
override in namespace pugi), listed under their own names. Each form added to
the base makes the check fail and name its function; a reason that starts
TODO or GAP fails, and so does an entry of no function; --update adds the
missing entries as TODO and keeps the reasons given. An import on neither
list, an object the check cannot read or place (a slim -flto object, one of
data alone), an ioctl caller whose reason does not name its request, and an
inline function that an exempt and another object hold fail it by name;
callers of a virtual function through a pointer to the member are listed.

The fixture's own list of imports that take no path is the base's (and the
virtual forms') imports that the check finds on no list, read from its
--imports.

Usage: check_path_calls_test.py [C++ compiler]"""
import os
import re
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
    # written below (SPELLINGS): names no list of path calls has to know
    "glibc_aliases": ["ByOpen64Alias", "ByIoFopen"],
    "glib_contents": ["ByGFileGetContents"],
    "tmpfile_call": ["ByTmpfile"],
    "catopen_call": ["ByCatopen"],
    "thread_local_pointer": ["ByThreadLocalOpener"],
    "unknown_import": ["ByUnknownImport"],
    # a namespace of the exempt class's name is no class; ioctl whatever its
    # request (the object does not tell it); curl's start, which opens the
    # file SSLKEYLOGFILE names
    "namespace_held_folder": ["HeldFolder::ZzDrop"],
    "ioctl_request": ["ByIoctl"],
    "curl_start": ["ByCurlStart"],
}
# Functions no project function names, reached through a vtable alone: each
# is listed under its own full name, whatever its namespace (a lambda given to
# std::thread whose body the compiler put into _M_run; the same in namespace
# pugi; a streambuf override in namespace pugi).
BY_VTABLE = {
    "thread_lambda": [r"std::thread::_State_impl<.*velno::ZzProbe\(.*>::_M_run"],
    "pugi_namespace": [r"std::thread::_State_impl<.*pugi::ZzProbeInPugi\(.*>::_M_run", r"pugi::ZzDropBuf::overflow"],
}
# Forms written here, compiled into forms/creation/ with the fixture's.
SPELLINGS = {
    "glibc_aliases": """
#include <cstdio>
extern "C" int __open64(const char*, int, ...);
extern "C" std::FILE* _IO_fopen(const char*, const char*);
namespace velno {
int ByOpen64Alias(const char* path) { return __open64(path, 0); }
std::FILE* ByIoFopen(const char* path) { return _IO_fopen(path, "r"); }
}  // namespace velno
""",
    "glib_contents": """
extern "C" int g_file_get_contents(const char*, char**, unsigned long*, void**);
namespace velno {
bool ByGFileGetContents(const char* path, char** text) { return g_file_get_contents(path, text, nullptr, nullptr); }
}  // namespace velno
""",
    "tmpfile_call": """
#include <cstdio>
namespace velno {
std::FILE* ByTmpfile() { return std::tmpfile(); }
}  // namespace velno
""",
    "catopen_call": """
#include <nl_types.h>
namespace velno {
nl_catd ByCatopen(const char* name) { return catopen(name, 0); }
}  // namespace velno
""",
    "thread_local_pointer": """
#include <fcntl.h>
namespace velno {
thread_local int (*tls_opener)(const char*, int, ...) = ::open;
int ByThreadLocalOpener(const char* path) { return tls_opener(path, O_RDONLY); }
}  // namespace velno
""",
    "unknown_import": """
extern "C" int velno_fixture_unknown(const char*);
namespace velno {
int ByUnknownImport(const char* name) { return velno_fixture_unknown(name); }
}  // namespace velno
""",
    # Objects without machine code to read: a slim -flto object (built with
    # the flags below) holds only the compiler's code for the linker, and a
    # file of data alone.
    "slim_lto": """
#include <unistd.h>
namespace velno {
int BySlimLto(const char* path) { return ::unlink(path); }
}  // namespace velno
""",
    "data_only": """
namespace velno {
extern const int kZzTable[] = {1, 2, 3};
}  // namespace velno
""",
    # A path call named from a section that holds no symbol: no function
    # or data of the object's can be blamed for it.
    "anonymous_table": """
asm(".section .data.rel.ro.anonymous,\\"aw\\"\\n.quad open\\n.previous");
""",
    # An inline function of a header that the link walk and another file
    # both emit: the linker may keep either copy.
    "weak_user": """
#include "weak_shared.h"
namespace velno {
int ByWeakShared(const char* path) { return OpenShared(path); }
}  // namespace velno
""",
}
WEAK_HEADER = """#pragma once
#include <fcntl.h>
namespace velno {
[[gnu::noinline]] inline int OpenShared(const char* path) { return ::open(path, O_RDONLY); }
}  // namespace velno
"""
WEAK_EXEMPT = """#include "weak_shared.h"
namespace velno {
int WalkShared(const char* path) { return OpenShared(path); }
}  // namespace velno
"""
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
    objects keep the tree's relative names (the forms written here as
    forms/creation/<name>.cpp, the link walk's copy of the shared inline
    function as weak/core/link_walk.cpp)."""
    written = tmp / "src"
    (written / "forms/creation").mkdir(parents=True)
    (written / "weak/core").mkdir(parents=True)
    for name, text in SPELLINGS.items():
        (written / "forms/creation" / (name + ".cpp")).write_text(text)
    (written / "forms/creation/weak_shared.h").write_text(WEAK_HEADER)
    (written / "weak/core/link_walk.cpp").write_text(WEAK_EXEMPT)
    sources = [(src, src.relative_to(FIXTURE)) for src in sorted(FIXTURE.rglob("*.cpp"))]
    sources += [(src, src.relative_to(written)) for src in sorted(written.rglob("*.cpp"))]
    jobs = []
    for src, rel in sources:
        out = tmp / "obj" / (rel.as_posix() + ".o")
        out.parent.mkdir(parents=True, exist_ok=True)
        cmd = [CXX, "-std=c++20", "-O2", "-g", "-Wall", "-Wextra", "-Werror", "-ffunction-sections", "-c",
               "-I", str(written / "forms/creation"), str(src), "-o", str(out)]
        if src.name in FORTIFIED:
            cmd[1:1] = ["-U_FORTIFY_SOURCE", "-D_FORTIFY_SOURCE=2"]
        if src.name == "slim_lto.cpp":
            cmd[1:1] = ["-flto", "-fno-fat-lto-objects"]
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


NO_PATH = None  # the fixture's list of imports that take no path (see below)


def run(objects, allow, *extra, where=None, root=None):
    where = where or ["--objects", str(objects)]
    r = subprocess.run([sys.executable, str(SCRIPT), "--root", str(root or FIXTURE / "base"), *where, "--allow", str(allow),
                        "--no-path", str(NO_PATH), *extra], capture_output=True, text=True)
    return r.returncode, r.stdout + r.stderr


def no_path_list(tmp, objects, allow):
    """The imports of these objects that the check finds on no list, as the
    fixture's no-path list."""
    global NO_PATH
    NO_PATH = tmp / "no-path.txt"
    NO_PATH.write_text("")
    code, out = run(objects, allow, "--imports")
    check(code == 0, "--imports failed:\n" + out)
    rows = [line.split("\t") for line in out.splitlines() if "\t" in line]
    check(any(r[0] == "path" and r[1] == "open" for r in rows), "--imports does not show open as a path call:\n" + out)
    NO_PATH.write_text("# the fixture's\n" + "".join(r[1] + "\n" for r in rows if r[0] == "neither"))


with tempfile.TemporaryDirectory() as t:
    tmp = Path(t)
    compile_all(tmp)
    allow = tmp / "allowed.txt"
    base = tree(tmp, "base")
    allow.write_text(BASE)
    no_path_list(tmp, tree(tmp, "no_path", "virtual_service", "virtual_caller", "new_caller", "thread_lambda",
                           "pugi_namespace", "member_pointer", "ioctl_request", "curl_start"), allow)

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
    for form, patterns in BY_VTABLE.items():
        code, out = run(tree(tmp, form, form), allow)
        for pattern in patterns:
            check(code == 1 and re.search(r"creation/%s\.cpp: %s reaches the file system by a path" % (form, pattern), out),
                  "%s: %s not named:\n%s" % (form, pattern, out))
    # A virtual function kept as taking its caller's path lists the callers
    # of the function it overrides, which reach it through the vtable; kept
    # as naming its own places, it lists none.
    service = "creation/virtual_service.cpp | QueueListService::LoadList | %s | reads the list file it is handed\n"
    allow.write_text(BASE + service % "given")
    code, out = run(tree(tmp, "virtual", "virtual_service", "virtual_caller"), allow)
    check(code == 1 and "creation/virtual_caller.cpp: StartupThroughService reaches the file system by a path "
          "(QueueListService::LoadList)" in out, "a caller through the vtable was not named:\n" + out)
    # Its callers through a pointer to the member (called by .*, or by
    # std::invoke) are listed too, their sources read below --root.
    member_root = tmp / "member_root"
    shutil.copytree(FIXTURE / "base", member_root)
    for name in ("virtual_service.h", "virtual_service.cpp", "member_pointer.cpp"):
        shutil.copy(FIXTURE / "forms/creation" / name, member_root / "creation")
    (member_root / "creation/virtual_service.cpp").write_text(
        (member_root / "creation/virtual_service.cpp").read_text().replace("../../base/", "../"))
    code, out = run(tree(tmp, "member", "virtual_service", "member_pointer"), allow, root=member_root)
    for name in ("ByMemberPointer", "ByInvoke"):
        check(code == 1 and "creation/member_pointer.cpp: %s reaches the file system by a path" % name in out,
              "a caller through a pointer to the member was not named (%s):\n%s" % (name, out))
    allow.write_text(BASE + service % "own")
    code, out = run(tmp / "virtual", allow)
    check(code == 0, "a virtual function kept as own listed its callers:\n" + out)
    allow.write_text(BASE)

    # An import on neither list is named, with the file that imports it; a
    # path call put on the no-path list is named too.
    code, out = run(tree(tmp, "unknown", "unknown_import"), allow)
    check(code == 1 and "creation/unknown_import.cpp: imports velno_fixture_unknown, on neither the no-path list"
          in out, "an import on no list passed unnamed:\n" + out)
    listed_open = tmp / "no-path-with-open.txt"
    listed_open.write_text(NO_PATH.read_text() + "open\n")
    saved, NO_PATH = NO_PATH, listed_open
    code, out = run(base, allow)
    NO_PATH = saved
    check(code == 1 and "open is a path call and on the no-path list" in out, "a path call on the no-path list:\n" + out)

    # A path call from a place that is no function or data fails by its
    # section; an object the check cannot read fails by its name.
    code, out = run(tree(tmp, "anonymous", "anonymous_table"), allow)
    check(code == 1 and "creation/anonymous_table.cpp: open is named from .data.rel.ro.anonymous" in out,
          "a path call from no function passed:\n" + out)
    for form, why in (("slim_lto", "link-time optimisation"), ("data_only", "no machine code")):
        code, out = run(tree(tmp, form, form), allow)
        check(code == 1 and "creation/%s.cpp.o: an object the check cannot read" % form in out and why in out,
              "an object without machine code passed (%s):\n%s" % (form, out))
    # A caller of ioctl is kept only with a reason that names each request its
    # source passes (read from the source below --root).
    ioctl_root = tmp / "ioctl_root"
    shutil.copytree(FIXTURE / "base", ioctl_root)
    shutil.copy(FIXTURE / "forms/creation/ioctl_request.cpp", ioctl_root / "creation")
    ioctl_entry = "creation/ioctl_request.cpp | ByIoctl | own | %s\n"
    allow.write_text(BASE + ioctl_entry % "ioctl on the descriptor its caller holds, a request that names nothing")
    code, out = run(tree(tmp, "ioctl", "ioctl_request"), allow, root=ioctl_root)
    check(code == 1 and "its reason does not name the request BTRFS_IOC_SNAP_DESTROY" in out,
          "an ioctl caller passed without naming its request:\n" + out)
    allow.write_text(BASE + ioctl_entry % "ioctl BTRFS_IOC_SNAP_DESTROY below the fixture's own folder, root's alone")
    code, out = run(tmp / "ioctl", allow, root=ioctl_root)
    check(code == 0, "an ioctl caller whose reason names its request failed:\n" + out)
    allow.write_text(BASE)
    unreadable = tree(tmp, "unreadable")
    (unreadable / "creation/broken.cpp.o").write_bytes(b"not an object")
    code, out = run(unreadable, allow)
    check(code == 1 and "broken.cpp.o: an object the check cannot read" in out, "an unreadable object passed:\n" + out)

    # An inline function that the link walk and another file both hold is
    # listed (the linker may keep the other's copy); held by the link walk
    # alone, it is exempt. The exempt object comes first in the reading order.
    weak = tree(tmp, "weak", "weak_user")
    shutil.copy(tmp / "obj/weak/core/link_walk.cpp.o", weak / "core")
    code, out = run(weak, allow)
    check(code == 1 and "inline: OpenShared reaches the file system by a path" in out
          and "creation/weak_user.cpp: ByWeakShared reaches" in out and "WalkShared reaches" not in out,
          "an inline function held by an exempt and another object was exempt:\n" + out)
    exempt_only = tree(tmp, "weak_exempt")
    shutil.copy(tmp / "obj/weak/core/link_walk.cpp.o", exempt_only / "core")
    code, out = run(exempt_only, allow)
    check(code == 0 and "OpenShared" not in out, "an inline function held by the link walk alone was listed:\n" + out)

    # A build folder: its build.ninja places each library's objects. An
    # object from a generated source, and one the build names that is not
    # there, fail by name; one the build no longer names is left with a note.
    build = tmp / "build"
    rules = []
    for lib in ("core", "catalogue", "bootmenus", "creation", "downloads", "drives"):
        (build / lib / "CMakeFiles" / ("velno_%s.dir" % lib)).mkdir(parents=True)
    for obj in sorted((tmp / "obj/base").rglob("*.o")):
        rel = obj.relative_to(tmp / "obj/base").as_posix()
        lib, name = rel.split("/", 1)
        out_rel = "%s/CMakeFiles/velno_%s.dir/%s" % (lib, lib, name)
        shutil.copy(obj, build / out_rel)
        rules.append("build %s: CXX_COMPILER__velno_%s_RelWithDebInfo %s || order\n"
                     % (out_rel, lib, (FIXTURE / "base" / rel[:-2]).as_posix()))
    shutil.copy(tmp / "obj/base/core/helpers.cpp.o", build / "core/CMakeFiles/velno_core.dir/gone.cpp.o")
    (build / "build.ninja").write_text("rule CXX_COMPILER__velno_core_RelWithDebInfo\n  command = c++\n" + "".join(rules))
    allow.write_text(BASE)
    code, out = run(None, allow, where=["--build", str(build)])
    check(code == 0 and "gone.cpp.o: not an object of the build" in out, "a placed build failed:\n" + out)
    shutil.copy(tmp / "obj/base/core/helpers.cpp.o", build / "core/CMakeFiles/velno_core.dir/generated.cpp.o")
    with (build / "build.ninja").open("a") as f:
        f.write("build core/CMakeFiles/velno_core.dir/generated.cpp.o: CXX_COMPILER__velno_core_RelWithDebInfo "
                "%s/core/generated.cpp\n" % build.as_posix())
        f.write("build creation/CMakeFiles/velno_creation.dir/missing.cpp.o: CXX_COMPILER__velno_creation_RelWithDebInfo "
                "%s/creation/kept.cpp\n" % (FIXTURE / "base").as_posix())
    code, out = run(None, allow, where=["--build", str(build)])
    check(code == 1 and "generated.cpp.o: an object of velno_core from the generated source" in out
          and "missing.cpp.o: an object of velno_creation that the build names is not there" in out,
          "a generated or missing object passed:\n" + out)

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
