#!/usr/bin/env python3
"""Lists every function of the root job's libraries that reaches the file
system by a path, from the compiled code, and fails on one that the
allow-list does not keep with its reason.

Root reaches a place that another account can change only through a held
folder (core/held_place.*) or the one link rule (core/link_walk.*). Any other
function that names a path to the kernel, to the C or C++ library or to a
tool is kept only where the place is one that only root can change, or where
the path is the user's own choice read for them; each stands in the
allow-list (scripts/path-calls-allowed.txt, whose head documents its form)
with its reason.

What is read is what the compiler made, not the source text: the objects of
the libraries (core, catalogue, bootmenus, creation, downloads, drives; built
with -ffunction-sections), each function's relocations, read from the ELF
files directly and named by c++filt.
Every function of another library that the objects import (a symbol an
object names but no object of the six libraries defines: the C library,
libstdc++, libm, pugixml, OpenSSL, curl, GLib, ..., and a function of the
project's that lies outside the six) is read once by someone and put on one
of two lists:
  - the functions known to take no path (scripts/path-calls-no-path.txt,
    one name a line as c++filt shows it, parameters included, grouped under
    a comment that says why the group takes none); or
  - the path calls below (PATH_CALLS, AT_CALLS, RUN_CALLS, LIBRARY_CALLS and
    the std::filesystem, file stream and pugixml forms), whose callers are
    listed.
An import on neither list fails the check by name, and counts as a path call
until it is placed, so a new import is read before it passes. A name on both
fails too.
A function is listed when a relocation inside it names
  - a C or POSIX call that takes a path (open, fopen, stat, mkdir, rename,
    truncate64, chdir, lchmod, realpath, ..., their _FORTIFY_SOURCE forms
    such as __open_2 and __realpath_chk), syscall (any number), an *at
    call (its descriptor argument cannot be seen here), a call that starts a
    program (system, popen, exec*, posix_spawn*), dlopen and dlsym (a
    function found by name can be any of these), bind, connect, sendto and
    sendmsg (a unix socket's address is a path);
  - a function of the libraries the root job links that takes a path:
    pugixml's xml_document::load_file and save_file, OpenSSL's BIO_new_file,
    X509_load_*_file, X509_STORE_load_*, ... (LIBRARY_CALLS), and the calls
    whose path is set by an option number that is an argument (BIO_ctrl,
    X509_LOOKUP_ctrl, curl_easy_setopt): every caller of those is listed;
  - a std::filesystem or std::experimental::filesystem function that is not
    on the no-path list (the path class's members are there: they only make
    names), a file stream's or file buffer's open or constructor that opens;
  - an import on neither list;
  - a function of the project's own that is listed (the closure over the
    project's call graph).
The functions the loader runs (.init_array, .ctors, .preinit_array; and at
exit .fini_array, .dtors) are called by their file's "static constructors"
("static destructors"), which is listed like a function.
A relocation that takes a function's address counts as a call (a function
pointer, a table of them, a thread-local one, a std::function), so macros,
aliases, pointers and every other spelling come to the same thing; a
relocation that names an import which is not on the no-path list from a
place that is no function or data of the object's fails the check by name.
A vtable is the exception: every constructor of its class names it, so a
virtual function is listed under its own name; its callers through the
vtable are listed when it is kept as "given" (see VirtualCalls). Inline
functions and templates that the compiler emits in the objects of several
files count under the name "inline" (their header is not known from the
object).

A function of a library's namespace (std, pugi, ...) is no more trusted than
one of ours: one that no listed function names (reached through a vtable
alone, as std::thread's _M_run that holds an inlined lambda's body) is listed
under its own full name; one that a listed function names counts under it
(LIBRARY_NAMES). A virtual function's callers through a pointer to the
member (.*, ->*, std::invoke) count: a call through a slot that a pointer to
a member chooses at run time is taken as a call of every virtual function
with arguments that the tree forms a pointer to (&Class::M).
ioctl is listed at each caller whatever its request (REQUEST_CALLS); the
caller's entry names the requests its source passes.

Every object of the six libraries is read and placed at its source file: the
build folder's build.ninja names each library's objects and their sources. An
object the check cannot read (one of the compiler's code for link-time
optimisation, -flto, whose machine code the linker makes anew; one with no
machine code), one whose source is generated (it lies in the
build folder) or outside the tree, and one that the build names but that is
not there fail the check by name; an object in a library's folder that the
build no longer names (its source went) is left with a note.

Exempt: the held-place type and the link walk (the functions of
core/held_place.* and core/link_walk.*, and the members of the classes those
headers declare by their full name, velno::HeldFolder::..., wherever the
compiler emitted them, where the object's debug information says that the
class's body declares the function: a namespace of the class's name is no
class, though its functions' symbols are spelt alike): they are not listed and a call to them lists nobody.
An inline function or a template that the compiler emitted in several
objects is exempt only when every object that holds it is. The process
runner (core/process.cpp) starts every tool with posix_spawn: its own start
of a program is not listed and a call to the runner lists nobody (the runner
itself refuses a user's path); any other path call in it is (and a function
the runner's object shares with another object is the runner's only when no
other object holds it).

An entry kept as "own" (a function that names its places itself, such as the
log writer) lists none of its callers; one kept as "given" (a helper whose
caller hands it the path) lists each caller, which needs its own entry.

    check-path-calls.py                  check build/ against the allow-list
    check-path-calls.py --build DIR      another build folder
    check-path-calls.py --update         rewrite the allow-list: new functions
                                         with reason TODO (which fails until
                                         someone writes the reason), entries
                                         of no function dropped, reasons kept
    check-path-calls.py --list           every listed function with what it
                                         reaches (its path calls, and the
                                         listed functions it calls)
    check-path-calls.py --why NAME       the chains by which functions whose
                                         name contains NAME are listed
    check-path-calls.py --imports        every import with its list (no path,
                                         path call, neither) and the files
                                         that import it
    --objects DIR ...                    read these object folders instead of
                                         the libraries in the build folder
                                         (a file's name is its path below the
                                         folder; nothing is placed by the build)
    --no-path FILE                       another list of imports that take no
                                         path
"""
import argparse
import collections
import os
import re
import struct
import subprocess
import sys
from pathlib import Path

SOURCE = Path(__file__).resolve().parent.parent
# The root job's libraries, with the catalogue and the boot menus that the
# creation job runs (the ui/ folders are the window's, not the job's).
LIBRARIES = ["core", "catalogue", "bootmenus", "creation", "downloads", "drives"]

# Source files whose functions are the one way to the file system.
EXEMPT_FILE = re.compile(r"^core/(held_place|link_walk)\.[^/]+$")
EXEMPT_HEADERS = ["core/held_place.h", "core/link_walk.h"]
RUNNER_FILE = "core/process.cpp"

# C and POSIX calls that take a path, by their symbol (fortified and
# large-file forms included).
PATH_CALLS = set("""
open open64 __open __open64 __open_2 __open64_2 __open_alias creat creat64
fopen fopen64 _IO_fopen freopen freopen64 tmpnam tmpnam_r tempnam tmpfile tmpfile64
mkstemp mkstemp64 mkstemps mkstemps64 mkostemp mkostemp64 mkostemps mkostemps64 mkdtemp mktemp
mkdir mkfifo mknod rename unlink rmdir remove symlink link
chmod lchmod chown lchown truncate truncate64 utime utimes lutimes
opendir scandir scandir64 glob glob64 ftw ftw64 nftw nftw64 fts_open fts64_open
realpath __realpath_chk canonicalize_file_name readlink __readlink_chk
stat stat64 lstat lstat64 __xstat __xstat64 __lxstat __lxstat64 statfs statfs64 statvfs statvfs64
access euidaccess eaccess pathconf chdir chroot pivot_root
mount umount umount2 swapon swapoff acct
setxattr lsetxattr getxattr lgetxattr listxattr llistxattr removexattr lremovexattr
inotify_add_watch fanotify_mark dlopen setmntent quotactl wordexp
utmpname utmpxname updwtmp updwtmpx catopen bindtextdomain bind_textdomain_codeset
shm_open shm_unlink sem_open sem_unlink mq_open mq_unlink
syscall bind connect sendto sendmsg
dlopen dlmopen dlsym dlvsym
""".split())
# Functions of the libraries the root job links (OpenSSL, curl) that take a
# path, or whose argument may be one: a file BIO's path is set by BIO_ctrl
# (BIO_read_filename and its kin are macros of it), a lookup's by
# X509_LOOKUP_ctrl, and curl's by curl_easy_setopt with an option number
# that is an argument (CURLOPT_CAINFO, CURLOPT_COOKIEFILE, ...): every
# caller of those is listed, whatever the number. The libssl ones are here
# for the day it is linked. The start of curl and of OpenSSL opens what the
# environment names (curl_global_init appends to the file SSLKEYLOGFILE names;
# OpenSSL reads OPENSSL_CONF, its modules' and its certificates' folders):
# their callers are listed, and the program clears those variables for a
# root run before either starts (core/root_environment.h). pugixml's xml_document::load_file and save_file
# are matched by name (LIBRARY_SINK), const overloads included.
LIBRARY_CALLS = set("""
BIO_new_file BIO_ctrl BIO_s_file
X509_load_cert_file X509_load_crl_file X509_load_cert_crl_file X509_LOOKUP_ctrl X509_LOOKUP_ctrl_ex
X509_STORE_load_locations X509_STORE_load_locations_ex X509_STORE_load_file X509_STORE_load_file_ex
X509_STORE_load_path X509_STORE_load_store X509_STORE_load_store_ex X509_get_default_cert_file_env
X509_STORE_set_default_paths X509_STORE_set_default_paths_ex
RAND_load_file RAND_write_file CONF_load NCONF_load CONF_modules_load_file CONF_modules_load_file_ex
OPENSSL_config OSSL_LIB_CTX_load_config OSSL_STORE_open OSSL_STORE_open_ex OSSL_STORE_attach
OSSL_PROVIDER_load OSSL_PROVIDER_load_ex OSSL_PROVIDER_try_load OSSL_PROVIDER_try_load_ex
OSSL_PROVIDER_set_default_search_path ENGINE_by_id ENGINE_ctrl_cmd_string DSO_load
SSL_CTX_load_verify_locations SSL_CTX_load_verify_file SSL_CTX_load_verify_dir SSL_CTX_load_verify_store
SSL_CTX_set_default_verify_paths SSL_CTX_use_certificate_file SSL_CTX_use_certificate_chain_file
SSL_CTX_use_PrivateKey_file SSL_CTX_use_RSAPrivateKey_file SSL_use_certificate_file
SSL_use_certificate_chain_file SSL_use_PrivateKey_file SSL_use_RSAPrivateKey_file SSL_load_client_CA_file
SSL_add_file_cert_subjects_to_stack SSL_add_dir_cert_subjects_to_stack SSL_add_store_cert_subjects_to_stack
curl_easy_setopt curl_formadd curl_mime_filedata
g_open g_creat g_fopen g_freopen g_remove g_rename g_unlink g_rmdir g_mkdir g_mkdir_with_parents g_chdir
g_stat g_lstat g_access g_chmod g_utime g_file_test g_file_get_contents g_file_set_contents
g_file_set_contents_full g_file_read_link g_file_open_tmp g_mkstemp g_mkstemp_full g_mkdtemp g_mkdtemp_full
g_dir_open g_dir_make_tmp g_key_file_load_from_file g_key_file_save_to_file g_key_file_load_from_dirs
g_key_file_load_from_data_dirs g_mapped_file_new g_io_channel_new_file g_file_new_for_path
g_file_new_for_commandline_arg g_file_new_for_uri g_spawn_async g_spawn_sync g_spawn_command_line_sync
g_spawn_command_line_async g_spawn_async_with_pipes g_spawn_async_with_fds g_spawn_async_with_pipes_and_fds
g_module_open g_module_open_full g_canonicalize_filename
curl_global_init curl_global_init_mem curl_global_sslset OPENSSL_init_ssl OPENSSL_init_crypto
""".split())
LIBRARY_SINK = re.compile(r"^pugi::xml_document::(load_file|save_file)$")
# The *at calls: their descriptor may be AT_FDCWD, also through a variable.
AT_CALLS = set("""
openat openat64 __openat_2 __openat64_2 mkdirat mkfifoat mknodat renameat renameat2 unlinkat
symlinkat linkat fchmodat fchownat fstatat fstatat64 __fxstatat __fxstatat64 newfstatat statx
faccessat faccessat2 readlinkat __readlinkat_chk utimensat futimesat name_to_handle_at open_tree scandirat
move_mount fsconfig mount_setattr fspick openat2
""".split())
# Calls that start a program (a path, and arguments that may be paths).
RUN_CALLS = set("""
system popen _IO_popen execv execve execvp execvpe execl execle execlp fexecve execveat
posix_spawn posix_spawnp posix_spawn_file_actions_addopen posix_spawn_file_actions_addchdir_np
""".split())
# A call whose request number says what it does: some requests resolve a name
# below the descriptor (BTRFS_IOC_SNAP_DESTROY removes the subvolume it
# names), and the number is not told by the object. Every caller is listed;
# its entry's reason names each request that its source file passes to the
# call (the check reads them from the source, see ioctl_requests), each one
# known to take no name. The project's: FS_IOC_GETVERSION (the generation
# number of the open file).
REQUEST_CALLS = {"ioctl"}
SINKS = PATH_CALLS | AT_CALLS | RUN_CALLS | LIBRARY_CALLS | REQUEST_CALLS

# libstdc++: std::filesystem (what of it takes no path, the path class and its
# errors, stands on the no-path list by name), file streams and buffers that
# open.
FS_FAMILY = re.compile(r"St10filesystem|St12experimental10filesystem")
STREAM_SINK = re.compile(r"^std::basic_(i|o)?fstream<.*>::(basic_(i|o)?fstream\((?!\))|open\()"
                         r"|^std::basic_filebuf<.*>::open\(|^std::__basic_file<.*>::open\("
                         # a random device's token may name a device file
                         r"|^std::random_device::_M_init(_pretr1)?\(")
# The list of imports that take no path, beside this script.
NO_PATH = Path(__file__).resolve().parent / "path-calls-no-path.txt"
# Functions of the libraries' templates, by their full name. No name is
# trusted: such a function that reaches a path call is listed like any other,
# and its callers are. The name only says where its entry lies: one that a
# listed function calls or takes the address of (a std::function's handler of
# a lambda, made where the lambda is) counts under that caller's entry; one
# that no listed function names (reached through a vtable alone: a lambda's
# body that the compiler put into std::thread's _M_run, a streambuf override
# in namespace pugi) is listed under its own full name. The name also lets a
# group that lists itself alone (a function kept as "own", the runner) pass
# through a template of the library, and a "via" show the project's function
# behind one.
LIBRARY_NAMES = re.compile(r"^(std|__gnu_cxx|__cxxabiv1|pugi)::")
# The functions the compiler makes to run a file's static constructors, by
# their local symbol: run only by the file's "static constructors" (see
# STARTERS), which is listed for them. A global function of such a name is
# listed as any other.
COMPILER_STARTERS = re.compile(r"^(_GLOBAL__sub_[ID]_|__static_initialization_and_destruction_|__cxx_global_var_init"
                               r"|_GLOBAL__I_|_GLOBAL__D_)")
# Sections whose function addresses the loader calls at start and at exit.
STARTERS = re.compile(r"^\.(init_array|preinit_array|ctors)(\.|$)")
ENDERS = re.compile(r"^\.(fini_array|dtors)(\.|$)")
TODO_REASON = re.compile(r"^[\W_]*(todo|gap|fixme|xxx)", re.IGNORECASE)

HEADER = """\
# The functions of the root job's libraries that reach the file system by a
# path, each with the reason that it is safe. scripts/check-path-calls.py reads
# the compiled objects (build/, or --build DIR) and fails on a listed function
# without an entry, on an entry that matches no listed function (drop it), and
# on an entry whose reason begins with TODO, GAP or FIXME (in any case).
#
#   <file> | <function> | <kind> | <reason>
#
# <file>: the source file whose object holds the function, relative to the
#   tree, or "inline" for one the compiler emitted in the objects of several
#   files (an inline function of a header, a template).
# <function>: its name as the compiler wrote it, demangled, without the
#   namespace velno, the anonymous namespace, the parameter list and the
#   return type (overloads share one entry); a lambda, a local class or a
#   clone counts as the function it lies in.
# <kind>: "given" when a path it reaches may come from its caller: each
#   caller is listed too and needs its own entry. "own" when it names every
#   place it reaches itself (the program folder, its log, /proc/self): its
#   callers are not listed through it. Say "own" only where no caller's
#   path or name ever reaches a path call.
# <reason>: why each place it reaches by a path (itself, or through the
#   listed functions it calls) is one that only root can change, or the
#   user's own choice read for them, or what else keeps it safe.
#
# After a change: build, then run scripts/check-path-calls.py --update (new
# functions come in as "given" with reason TODO, which fails until the reason
# is written), and scripts/check-path-calls.py --why <function> to see what a
# function reaches and through what.
#
# What the check cannot see, which a reader of a change must:
# - a system call made without the C library (inline assembly, a syscall
#   instruction): no relocation names it;
# - the GUI libraries (the ui/ folders, GTK, GLib's own start) and what the
#   linked libraries do by themselves at their start (a constructor of
#   GnuTLS's, which curl's libraries link, reads its priority file before
#   main);
# - a call added to a function kept whole: its entry keeps every call it
#   makes, so a new one passes under the old reason;
# - an overload, lambda or clone that shares a kept name: one entry keeps them
#   all;
# - a new file matching an exempt pattern (core/held_place.*,
#   core/link_walk.*) or a new member of their classes: exempt unread;
# - a path handed to a tool inside an argument that is no shell line (a list
#   file, a tool's own configuration): the runner reads arguments, and each
#   word of a shell's command line (sh -c), not what a tool reads, nor a
#   path a shell line builds from its variables ($1, $(...));
# - which request an ioctl passes: read from the source text beside the
#   entry, where a macro or a variable hides it.
#
# Two places many reasons name:
# "the drive at its mount point": the chosen drive where the drive scan
#   (drives/drive_scan.cpp, LoadDriveInfo) found it mounted. A drive that was
#   not mounted the program mounts at /mnt/VELNO<n>, a folder root makes in
#   /mnt, with the program's uid (root's in a root job) and umask 022, and the
#   job that relabels a drive mounts it there anew (RemountPartition): only
#   root can change that folder and the files on it. A drive that was already
#   mounted keeps its mount point (a desktop's /media/<user>/<label>, or any
#   folder), its owner and its mount options: the program checks neither who
#   can change the files on it (on a FAT32 or NTFS drive mounted for a user,
#   that user) nor the folders above the mount point. There the *Beneath
#   calls (openat2 RESOLVE_BENEATH below a descriptor of the root) keep what
#   they reach on the drive, and FAT32 holds no links; the mount point itself,
#   and any call by path below it (an NTFS drive can hold links), is kept to
#   root by nothing of the program's.
# "the program folder, which only root can change": the start-up check refuses
#   root jobs where the program folder or a folder above it can be changed by
#   an account other than root and the person who started the program.
"""


# ----------------------------------------------------------------------------
# Reading ELF objects


class Obj:
    """The defined functions and data of one relocatable object and the
    relocations inside each."""

    def __init__(self, path):
        self.path = path
        data = path.read_bytes()
        if data[:4] != b"\x7fELF" or data[4] != 2 or data[5] != 1:
            raise ValueError("%s: not a 64-bit little-endian ELF object" % path)
        (_, _, _, _, _, _, shoff, _, _, _, _, shentsize, shnum, shstrndx) = struct.unpack_from(
            "<16sHHIQQQIHHHHHH", data, 0)
        first = struct.unpack_from("<IIQQQQIIQQ", data, shoff)
        if shnum == 0:
            shnum = first[5]
        if shstrndx == 0xFFFF:
            shstrndx = first[6]
        secs = [struct.unpack_from("<IIQQQQIIQQ", data, shoff + i * shentsize) for i in range(shnum)]
        strtab_off = secs[shstrndx][4]

        def cstr(off):
            return data[off:data.index(b"\0", off)].decode("utf-8", "replace")

        self.section_names = [cstr(strtab_off + s[0]) for s in secs]
        # the compiler's intermediate code for link-time optimisation (a slim
        # object holds nothing else; a fat one's machine code is not what the
        # linker keeps), and machine code at all (SHF_EXECINSTR, not empty)
        self.lto = any(n.startswith((".gnu.lto_", ".llvm.lto", ".llvmbc")) for n in self.section_names)
        self.code = any(s[2] & 4 and s[5] > 0 and s[1] != 8 for s in secs)
        symtab = next((i for i, s in enumerate(secs) if s[1] == 2), None)
        self.symbols = []  # (name, info_type, bind, shndx, value, size)
        if symtab is None:
            self.relocs = {}
            return
        xindex = {}
        for s in secs:
            if s[1] == 18 and s[6] == symtab:  # SHT_SYMTAB_SHNDX
                xindex = struct.unpack_from("<%dI" % (s[5] // 4), data, s[4])
        st = secs[symtab]
        names_off = secs[st[6]][4]
        for i in range(st[5] // 24):
            name, info, _, shndx, value, size = struct.unpack_from("<IBBHQQ", data, st[4] + i * 24)
            if shndx == 0xFFFF and xindex:
                shndx = xindex[i]
            self.symbols.append((cstr(names_off + name) if name else "", info & 15, info >> 4, shndx, value, size))
        # relocations of allocated sections (code and data), by target section
        self.relocs = {}
        for s in secs:
            if s[1] != 4 or s[6] != symtab:  # SHT_RELA
                continue
            target = s[7]
            if not (secs[target][2] & 2) or self.section_names[target].startswith(".eh_frame"):
                continue
            entries = []
            for off in range(s[4], s[4] + s[5], 24):
                r_offset, r_info, r_addend = struct.unpack_from("<QQq", data, off)
                entries.append((r_offset, r_info >> 32, r_info & 0xFFFFFFFF, r_addend))
            self.relocs.setdefault(target, []).extend(entries)


# A vtable (and the tables that build one) is named by every constructor and
# destructor of its class, which call none of its functions: a virtual
# function is listed under its own name, and a reference to its vtable lists
# nobody. Any other table of function addresses counts as taking them.
VTABLES = ("_ZTV", "_ZTT", "_ZTC")
PC_RELATIVE = {2, 4, 9, 41, 42}  # R_X86_64_PC32, PLT32, GOTPCREL, GOTPCRELX, REX_GOTPCRELX


def source_of(obj_path, base):
    """core/helpers.cpp for <build>/core/CMakeFiles/velno_core.dir/helpers.cpp.o"""
    rel = obj_path.relative_to(base).as_posix()
    rel = re.sub(r"(^|/)CMakeFiles/[^/]+\.dir/", r"\1", rel)
    return rel[:-2] if rel.endswith(".o") else rel


def demangle(names):
    names = list(names)
    if not names:
        return {}
    out = subprocess.run(["c++filt"], input="\n".join(names) + "\n", capture_output=True, text=True,
                         check=True).stdout.split("\n")
    return dict(zip(names, out))


def short_name(demangled):
    """The function's name without its return type, parameters, qualifiers,
    clone marks and the namespace velno; a lambda or local class counts as
    the function it lies in."""
    text = re.sub(r" \[clone [^\]]*\]", "", demangled)
    text = text.replace("(anonymous namespace)", "\x01")
    text = re.sub(r"\[abi:[^\]]*\]", "", text)
    out, depth, i = [], 0, 0
    while i < len(text):
        c = text[i]
        if depth == 0 and text.startswith("operator", i) and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            m = re.match(r"operator(\(\)|\[\]|<=>|<<=|>>=|->\*|->|<<|>>|[-+*/%^&|~!=<>,]=?|&&|\|\||\+\+|--"
                         r"| new\[\]| delete\[\]| new| delete|\"\" \w+| [^(]+)", text[i:])
            if m:
                out.append(m.group(0))
                i += len(m.group(0))
                continue
        if c in "<{[":
            depth += 1
        elif c in ">}]":
            depth -= 1
        elif c == "(" and depth == 0:
            break  # the parameter list of the outermost function
        out.append(c)
        i += 1
    name = "".join(out).strip()
    # a return type (templates): the name is after the last blank at the top level
    depth, cut = 0, -1
    for k, c in enumerate(name):
        if c in "<{[":
            depth += 1
        elif c in ">}]":
            depth -= 1
        elif c == " " and depth == 0 and not name[:k].endswith("operator"):
            cut = k
    if cut >= 0:
        name = name[cut + 1:]
    name = name.replace("\x01::", "").replace("\x01", "(anonymous namespace)")
    if name.startswith("velno::"):
        name = name[len("velno::"):]
    return name


class Graph:
    def __init__(self, objects, no_path=frozenset()):
        self.no_path = no_path   # the names of the imports that take no path
        self.node_of = {}        # (obj index or None, symbol name) -> node id
        self.vtables = set()     # vtables and their tables: see VTABLES
        self.homes = {}          # node -> the files whose objects hold it
        self.where = {}          # node id -> (file, is_inline, is_function)
        self.edges = collections.defaultdict(set)   # node -> nodes it references
        self.sinks = collections.defaultdict(set)   # node -> external path calls it names
        self.objects = objects
        self.files = [o.file for o in objects]
        mangled = set()
        # nodes: defined functions and data (thread-local data too); aliases at
        # one address are one node
        spans = {}  # (obj index, section) -> sorted [(value, end, node)]
        undefined = collections.defaultdict(set)  # symbol -> the files that name it undefined
        for k, obj in enumerate(objects):
            at = {}
            for name, typ, bind, shndx, value, size in obj.symbols:
                if shndx == 0 and name and bind != 0 and typ not in (3, 4):
                    undefined[name].add(self.files[k])
                if typ not in (1, 2, 6) or shndx == 0 or shndx >= 0xFF00 or not name:
                    continue
                key = (shndx, value, typ)
                glob = bind != 0
                node = at.get(key)
                if node is None:
                    node = name if glob else "%s:%s" % (self.files[k], name)
                    at[key] = node
                    spans.setdefault((k, shndx), []).append((value, value + max(size, 1), node))
                    if name.startswith(VTABLES):
                        self.vtables.add(node)
                    self.where.setdefault(node, (self.files[k], bind == 2, typ == 2))
                    mangled.add(name)
                self.node_of[(None if glob else k, name)] = node
                self.homes.setdefault(node, set()).add(self.files[k])
        for v in spans.values():
            v.sort()
        self.spans = spans

        def inside(k, shndx, off):
            lst = spans.get((k, shndx), [])
            best = None
            for value, end, node in lst:
                if value <= off < end:
                    return node
                if value <= off:
                    best = node
            if best is None and len({n for _, _, n in lst}) == 1:
                best = lst[0][2]
            return best

        # The functions the loader runs at start and at exit (.init_array,
        # .ctors, ...: a static object's constructor, a function marked
        # constructor) are called by one node of their file, listed under
        # the name "static constructors" ("static destructors").
        def starter_node(k, section):
            kind = ("static constructors" if STARTERS.match(section)
                    else "static destructors" if ENDERS.match(section) else None)
            if kind is None:
                return None
            node = "%s:%s" % (self.files[k], kind)
            if node not in self.where:
                self.where[node] = (self.files[k], False, True)
                self.homes[node] = {self.files[k]}
                self.node_of[(k, kind)] = node
            return node

        self.inside = inside
        self.external_users = collections.defaultdict(set)
        self.unplaced = collections.defaultdict(set)  # import -> {(file, section)} naming it from no node
        externals = set()
        for k, obj in enumerate(objects):
            for shndx, entries in obj.relocs.items():
                starter = starter_node(k, obj.section_names[shndx])
                for r_offset, symi, rtype, addend in entries:
                    source = starter or inside(k, shndx, r_offset)
                    if symi >= len(obj.symbols):
                        continue
                    name, typ, bind, tshndx, value, _ = obj.symbols[symi]
                    if source is None:
                        if tshndx == 0 and name:
                            self.unplaced[name].add((self.files[k], obj.section_names[shndx]))
                        continue
                    if typ == 3:  # a section: what lies at the addend
                        off = addend + (4 if rtype in PC_RELATIVE else 0)
                        target = inside(k, tshndx, off)
                    elif tshndx == 0:
                        target = self.node_of.get((None, name))
                        if target is None:
                            externals.add(name)
                            self.external_users[name].add(source)
                            self.sinks[source].add(name)  # sorted out below
                            continue
                    else:
                        target = self.node_of.get((None if bind != 0 else k, name))
                    if target is not None and target != source and target not in self.vtables:
                        self.edges[source].add(target)
        # an external is resolved now that every object's definitions are known
        for source in list(self.sinks):
            names = self.sinks[source]
            for name in list(names):
                defined = self.node_of.get((None, name))
                if defined is not None:
                    names.discard(name)
                    if defined != source:
                        self.edges[source].add(defined)
        # the imports: what an object names and no object defines
        self.imports = {n: files for n, files in undefined.items() if (None, n) not in self.node_of}
        for name in list(self.unplaced):
            if name not in self.imports:
                del self.unplaced[name]
        self.read_classes()
        self.names = demangle(mangled | externals | set(self.imports) | {"_ZTI" + c for c in self.classes()})
        self.kind = {n: self.classify(n) for n in set(self.imports) | externals}
        self.sink_names = {n for n in externals if self.kind[n] != "none"}
        for source in list(self.sinks):
            self.sinks[source] &= self.sink_names

    def read_classes(self):
        """From the vtables and typeinfo objects: the slots (class, offset
        from the address point) that hold each virtual function, and each
        class's direct bases. A class is its mangled name without _ZTV/_ZTI."""
        self.slots = collections.defaultdict(set)   # function node -> {(class, offset)}
        self.bases = collections.defaultdict(set)   # class -> its bases
        for k, obj in enumerate(self.objects):
            for name, typ, _, shndx, value, size in obj.symbols:
                if typ != 1 or shndx == 0 or shndx >= 0xFF00 or not name.startswith(("_ZTV", "_ZTI")):
                    continue
                cls = name[4:]
                inner = sorted(r for r in obj.relocs.get(shndx, ()) if value <= r[0] < value + size)
                point = None
                for r_offset, symi, rtype, addend in inner:
                    tname, ttyp, tbind, tshndx, _, _ = obj.symbols[symi]
                    if name.startswith("_ZTI"):
                        if tname.startswith("_ZTI") and tname != name:
                            self.bases[cls].add(tname[4:])
                        continue
                    if tname.startswith("_ZTI"):
                        point = r_offset + 8 - value
                        continue
                    if point is None:
                        continue
                    if ttyp == 3:
                        target = self.inside(k, tshndx, addend)
                    elif tshndx == 0:
                        target = self.node_of.get((None, tname))
                    else:
                        target = self.node_of.get((None if tbind != 0 else k, tname))
                    if target is not None:
                        self.slots[target].add((cls, r_offset - value - point))

    DIE = re.compile(r"^\s*<(\d+)><[0-9a-f]+>: Abbrev Number: \d+(?: \((DW_TAG_\w+)\))?")
    ATTR = re.compile(r"^\s*<[0-9a-f]+>\s+DW_AT_(name|linkage_name|MIPS_linkage_name)\s*:.*?([^\s:()]+)\s*$")

    def class_members(self, k):
        """{symbol: the qualified name of the class or struct whose body
        declares it} of object k, read from its debug information (a
        namespace is no class: a function of a namespace is not here)."""
        if not hasattr(self, "_members"):
            self._members = {}
        if k not in self._members:
            dump = subprocess.run(["readelf", "--debug-dump=info", "-W", str(self.objects[k].path)],
                                  capture_output=True, text=True).stdout
            out, stack, tag = {}, [], None
            for line in dump.splitlines():
                m = self.DIE.match(line)
                if m:
                    depth = int(m.group(1))
                    del stack[depth:]
                    tag = m.group(2) or ""
                    stack.append([tag, None])
                    continue
                m = self.ATTR.match(line)
                if not m or not stack:
                    continue
                if m.group(1) == "name":
                    stack[-1][1] = m.group(2)
                elif tag == "DW_TAG_subprogram" and len(stack) >= 2 and \
                        stack[-2][0] in ("DW_TAG_class_type", "DW_TAG_structure_type"):
                    scope = stack[1:-1]
                    if all(n for _, n in scope):
                        out[m.group(2)] = "::".join(n for _, n in scope)
            self._members[k] = out
        return self._members[k]

    def classes(self):
        out = set(self.bases)
        for v in self.bases.values():
            out |= v
        for v in self.slots.values():
            out |= {c for c, _ in v}
        return out

    def class_name(self, cls):
        return re.sub(r"^typeinfo for ", "", self.names.get("_ZTI" + cls, cls))

    def classify(self, mangled):
        """"path" for a path call, "none" for an import on the no-path list,
        "neither" for one on no list, "both" for one on both."""
        base = re.sub(r"@.*$", "", mangled)
        shown = re.sub(r"@.*$", "", self.names.get(mangled, mangled))
        none = base in self.no_path or shown in self.no_path
        path = base in SINKS
        if not path and mangled.startswith("_Z"):
            path = bool(STREAM_SINK.match(shown) or LIBRARY_SINK.match(short_name_keep_std(shown)))
        if path:
            return "both" if none else "path"
        if none:
            return "none"
        if mangled.startswith("_Z") and FS_FAMILY.search(mangled):
            return "path"
        return "neither"

    def file(self, node):
        return self.where[node][0]

    def display(self, node):
        if node in self.where:
            name = node.split(":", 1)[1] if ":" in node and not node.startswith("_Z") else node
            if ":" in node and node.split(":", 1)[0] == self.where[node][0]:
                name = node.split(":", 1)[1]
            if name in ("static constructors", "static destructors"):
                return name
            return short_name(self.names.get(name, name))
        return node

    def symbol(self, node):
        """The node's symbol (a local one is kept as <file>:<symbol>)."""
        if ":" in node and node in self.where and node.split(":", 1)[0] == self.where[node][0]:
            return node.split(":", 1)[1]
        return node

    def full(self, node):
        """The demangled name with every namespace, without the return type
        and the parameters."""
        name = node.split(":", 1)[1] if ":" in node and node.split(":", 1)[0] == self.where[node][0] else node
        if name in ("static constructors", "static destructors"):
            return name
        return short_name_keep_std(self.names.get(name, name))


def short_name_keep_std(demangled):
    """The demangled name up to its parameter list, return type dropped."""
    text = re.sub(r" \[clone [^\]]*\]", "", demangled)
    depth = 0
    for k, c in enumerate(text):
        if c in "<{[":
            depth += 1
        elif c in ">}]":
            depth -= 1
        elif c == "(" and depth == 0 and not text[:k].endswith("operator"):
            text = text[:k]
            break
    depth, cut = 0, -1
    for k, c in enumerate(text):
        if c in "<{[":
            depth += 1
        elif c in ">}]":
            depth -= 1
        elif c == " " and depth == 0:
            cut = k
    return text[cut + 1:] if cut >= 0 else text


# ----------------------------------------------------------------------------
# What is listed


def exempt_classes(root):
    names = set()
    for h in EXEMPT_HEADERS:
        p = root / h
        if p.exists():
            names |= set(re.findall(r"^\s*(?:class|struct)\s+(\w+)\s*(?:final\s*)?[:{]", p.read_text(), re.M))
    return names


def key_of(graph, node):
    file, weak, _ = graph.where[node]
    if weak and len(graph.homes.get(node, ())) > 1:
        file = "inline"
    return (file, graph.display(node))


def library_node(graph, node):
    return bool(LIBRARY_NAMES.match(graph.full(node)))


def compiler_starter(graph, node):
    """A local function the compiler made for a file's static constructors."""
    return graph.symbol(node) != node and bool(COMPILER_STARTERS.match(graph.symbol(node)))


def project_callees(graph, node, reached):
    """The listed functions of the project's that node calls, through the
    library's templates."""
    out, seen, todo = set(), {node}, [node]
    while todo:
        for t in graph.edges.get(todo.pop(), ()):
            if t in seen or t not in reached:
                continue
            seen.add(t)
            if library_node(graph, t) or not graph.where[t][2]:
                todo.append(t)
            else:
                out.add(t)
    return out


class VirtualCalls:
    """The callers of a virtual function through a vtable. A call through a
    base's pointer names no symbol, so it is read from the code: a function
    is taken as calling a virtual function F when
      - it names the function of the same name and parameters in F's class
        or one of its bases (a call that the compiler made direct, a base's
        own body called by name), or
      - its code calls through the vtable slot that holds F (see
        slot_calls), and its source file calls F's unqualified name
        (for an inline function or a template: the file or a header of the
        project's that it includes; a file not found counts as naming it).
    The slot is read from the vtables of F's class (thunks of a secondary
    base included), the bases from the typeinfo objects. A call at the same
    offset to another class's function of the same name counts too: the
    rule lists more, never fewer. A function without parameters (a
    destructor, a job's body) takes no path from its caller through the
    vtable and is not followed, nor a virtual function of the library's (its own
    plumbing: a shared pointer's disposal, a std::function's manager); a
    template of the library's counts as a caller only when it is made for a
    type of ours."""

    HEAD = re.compile(r"^[0-9a-f]+ <(.+)>:$")
    CALL_AT = re.compile(r"\b(?:call|jmp)q?\s+\*(?:0x([0-9a-f]+))?\(%(\w+)\)")
    LOAD = re.compile(r"\bmovq?\s+(?:0x([0-9a-f]+))?\(%(r\w+)\),%(r\w+)\s*$")
    WRITES = re.compile(r",%(r\w+)\s*$")
    CALL_REG = re.compile(r"\b(?:call|jmp)q?\s+\*%(\w+)")
    # through a pointer to a virtual member: the slot's offset (plus one) is
    # the pointer's value, an index into the vtable
    LOAD_INDEXED = re.compile(r"\bmovq?\s+-?(?:0x[0-9a-f]+)?\(%(r\w+),%(r\w+),\d\),%(r\w+)\s*$")
    CALL_INDEXED = re.compile(r"\b(?:call|jmp)q?\s+\*-?(?:0x[0-9a-f]+)?\(%(\w+),%(\w+),\d\)")
    ANY = -1  # a call through a slot chosen at run time
    # a source that calls through a pointer to a member (.*, ->*) or forms
    # one (&Class::M, for std::invoke, std::mem_fn, std::bind, a thread)
    MEMBER_POINTER = re.compile(r"\.\*|->\*|&\s*(?:\w+\s*::\s*)+~?\w+")
    INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.M)

    def __init__(self, graph, root):
        self.graph, self.root = graph, root
        self.texts, self.code, self.found = {}, {}, {}
        self.by_name = collections.defaultdict(set)
        for mangled, shown in graph.names.items():
            self.by_name[shown].add(mangled)
        for node in list(graph.slots):
            if "thunk to " in graph.names.get(graph.symbol(node), ""):
                for t in graph.edges.get(node, ()):
                    graph.slots[t] |= graph.slots[node]
        self.uses = collections.defaultdict(set)
        for source, targets in graph.edges.items():
            for t in targets:
                self.uses[t].add(source)

    def formed(self):
        """The names of the members that the tree's sources form a pointer to
        (&Class::M), wherever it is then called; None (every name) when a
        source of the objects read is not in the tree."""
        if not hasattr(self, "_formed"):
            if not all((self.root / f).is_file() for f in self.graph.files):
                self._formed = None
                return None
            names = set()
            for path in self.root.rglob("*"):
                rel = path.relative_to(self.root).parts
                if path.suffix not in (".cpp", ".cc", ".h", ".hpp", ".inc") or not path.is_file() or \
                        any(part.startswith((".", "build")) for part in rel[:-1]):
                    continue
                names |= set(re.findall(r"&\s*(?:\w+\s*::\s*)+(~?\w+)", path.read_text(errors="replace")))
            self._formed = names
        return self._formed

    def family(self, cls):
        out, todo = set(), [cls]
        while todo:
            c = todo.pop()
            if c not in out:
                out.add(c)
                todo.extend(self.graph.bases.get(c, ()))
        return out

    def text(self, file, headers=True):
        """The source file's text, with the project's headers it includes
        when headers; None when the file is not found."""
        if (file, headers) not in self.texts:
            path = self.root / file
            if not path.is_file():
                self.texts[(file, headers)] = None
                return None
            parts, seen, todo = [], set(), [path]
            while todo:
                p = todo.pop()
                if p in seen or not p.is_file():
                    continue
                seen.add(p)
                t = p.read_text(encoding="utf-8", errors="replace")
                parts.append(t)
                if headers:
                    for inc in self.INCLUDE.findall(t):
                        todo.extend([p.parent / inc, self.root / inc])
            self.texts[(file, headers)] = "\n".join(parts)
        return self.texts[(file, headers)]

    def slot_calls(self, k):
        """{function node: the vtable offsets it calls through} of object k.
        A virtual call loads the object's vtable pointer (a move from a
        register's pointee at offset 0) and calls through the slot: an
        indirect call or jump at the slot's offset from that register, or
        through a register loaded from it. A std::function's call (its
        invoker read from the object itself) is no such call."""
        if k not in self.code:
            g, out = self.graph, collections.defaultdict(set)
            dump = subprocess.run(["objdump", "-d", "-w", "--no-show-raw-insn", str(g.objects[k].path)],
                                  capture_output=True, text=True, check=True).stdout
            node, vptr, slot = None, set(), {}
            for line in dump.splitlines():
                m = self.HEAD.match(line)
                if m:
                    node = g.node_of.get((None, m.group(1))) or g.node_of.get((k, m.group(1)))
                    vptr, slot = set(), {}
                    continue
                if node is None or ":\t" not in line:
                    continue
                m = self.CALL_AT.search(line)
                if m and m.group(2) in vptr:
                    out[node].add(int(m.group(1) or "0", 16))
                m = self.CALL_INDEXED.search(line)
                if m and (m.group(1) in vptr or m.group(2) in vptr):
                    out[node].add(self.ANY)
                m = self.CALL_REG.search(line)
                if m and m.group(1) in slot:
                    out[node].add(slot[m.group(1)])
                m = self.LOAD_INDEXED.search(line)
                if m and (m.group(1) in vptr or m.group(2) in vptr):
                    vptr.discard(m.group(3))
                    slot[m.group(3)] = self.ANY
                    continue
                m = self.LOAD.search(line)
                if m:
                    offset, source, target = int(m.group(1) or "0", 16), m.group(2), m.group(3)
                    vptr.discard(target)
                    slot.pop(target, None)
                    if m.group(1) is None:
                        vptr.add(target)
                    elif source in vptr:
                        slot[target] = offset
                else:
                    m = self.WRITES.search(line)
                    if m:
                        vptr.discard(m.group(1))
                        slot.pop(m.group(1), None)
            self.code[k] = out
        return self.code[k]

    def callers(self, node):
        if node in self.found:
            return self.found[node]
        g, out = self.graph, set()
        self.found[node] = out
        shown = g.names.get(g.symbol(node), "")
        for cls, offset in g.slots.get(node, ()):
            own = g.class_name(cls)
            if not shown.startswith(own + "::"):
                continue
            rest = shown[len(own):]
            method = re.match(r"::([^(<]+)", rest).group(1).strip()
            if method.startswith("~") or re.search(r"\(\)( const)?( &&?)?$", rest):
                continue  # no argument: no path comes from the caller
            # a call of it (not its definition, Class::M, nor another name),
            # or a pointer to it as a member (&Class::M: called through
            # .* or ->*, std::invoke, std::mem_fn)
            word = re.compile(r"(?<![\w:~])%s\s*\(|&\s*(?:\w+\s*::\s*)+%s\b" % (re.escape(method), re.escape(method)))
            for base in self.family(cls):
                for mangled in self.by_name.get(g.class_name(base) + rest, ()):
                    target = g.node_of.get((None, mangled))
                    if target is not None:
                        out |= self.uses.get(target, set())
                    out |= g.external_users.get(mangled, set())
            for k, file in enumerate(g.files):
                all_text = self.text(file, True)
                if all_text is not None and not word.search(all_text) and not self.MEMBER_POINTER.search(all_text):
                    continue
                own_text = self.text(file, False)
                for n, offsets in self.slot_calls(k).items():
                    # a template of the library's calls a function of ours by
                    # name only when it is made for one of our types (a
                    # std::function of a lambda of ours)
                    if library_node(g, n) and "velno::" not in g.names.get(g.symbol(n), ""):
                        continue
                    # a function of the file's own has its body in the file;
                    # an inline one or a template may have it in a header
                    text = all_text if (g.where[n][1] or library_node(g, n)) else own_text
                    # through a pointer to a member whose slot is chosen at run
                    # time: a caller of every virtual function with arguments
                    # that the tree forms a pointer to (&Class::M, anywhere)
                    if (self.ANY in offsets and (self.formed() is None or method in self.formed())) or \
                            (offset in offsets and (text is None or word.search(text))):
                        out.add(n)
        out = {c for c in out if c != node and c not in g.vtables and g.where[c][2]}
        self.found[node] = out
        for c in out:
            g.edges[c].add(node)
        return out


def listed(graph, root, own=frozenset(), given=frozenset()):
    """{(file, function): (path calls it names itself, listed functions it
    calls)} for every listed function. own: the keys of functions that name
    their places themselves; their callers are not listed through them.
    given: the keys kept as taking their caller's path; a virtual one lists
    the callers of the function it overrides too (VirtualCalls)."""
    # a function emitted in several objects (an inline one, a template) is
    # exempt only when every object that holds it is: the linker keeps any
    # one of its copies
    exempt_names = {n for n, homes in graph.homes.items() if homes and all(EXEMPT_FILE.match(f) for f in homes)}
    classes = exempt_classes(root)
    keys = {n: key_of(graph, n) for n in graph.where}

    index = {f: k for k, f in enumerate(graph.files)}

    # A member of an exempt class by its full name (a class of the same simple
    # name elsewhere is not exempt), and only where the debug information of
    # every object that holds it says that the class's body declares it: a
    # namespace of the class's name, whose functions' symbols are spelt as a
    # class's static members are, is exempt nowhere.
    def class_member(node):
        cls = next((c for c in classes if graph.full(node).startswith("velno::%s::" % c)), None)
        if cls is None:
            return False
        symbol = graph.symbol(node).split(".")[0]  # a clone (.isra.0, .constprop.0, .cold) is its function's
        homes = graph.homes.get(node) or {graph.where[node][0]}
        return all(f in index and graph.class_members(index[f]).get(symbol) == "velno::" + cls for f in homes)

    member = {}

    def exempt(node):
        if node in exempt_names:
            return True
        if node not in member:
            member[node] = class_member(node)
        return member[node]

    def runner(node):
        return graph.homes.get(node) == {RUNNER_FILE}

    # A node is reached with a carrier: None (its callers are listed), or the
    # group it was reached from that lists only itself: a function kept as
    # "own" (its key), or the process runner. Such a group passes through the
    # library's templates (a std::function of its lambda) but stops at the
    # first function of the project's outside it.
    def group(node):
        if runner(node):
            return "runner"
        if keys[node] in own:
            return keys[node]
        return None

    def in_group(node, carrier):
        return library_node(graph, node) or (
            runner(node) if carrier == "runner" else keys[node] == carrier)

    direct = {}
    for node, calls in graph.sinks.items():
        if node not in graph.where or exempt(node):
            continue
        if runner(node):
            calls = {c for c in calls if re.sub(r"@.*$", "", c) not in RUN_CALLS}
        if calls:
            direct[node] = set(calls)
    callers = collections.defaultdict(set)
    for source, targets in graph.edges.items():
        for t in targets:
            callers[t].add(source)
    seen = set()
    todo = []
    for node in direct:
        seen.add((node, group(node)))
        todo.append((node, group(node)))
    virtual = VirtualCalls(graph, root)
    while todo:
        node, carrier = todo.pop()
        if carrier is None and group(node) is not None:
            carrier = group(node)
        through = virtual.callers(node) if keys[node] in given else set()
        for c in callers.get(node, set()) | through:
            if c not in graph.where or exempt(c):
                continue
            if carrier is not None and not in_group(c, carrier):
                continue
            state = (c, carrier)
            if state not in seen:
                seen.add(state)
                todo.append(state)
    reached = {n for n, carrier in seen if carrier is None or not library_node(graph, n)}

    def carried(node):
        """A library template that a listed function names: its entry is that caller's."""
        return library_node(graph, node) and any(
            c != node and c in reached and graph.where[c][2] for c in callers.get(node, ()))

    found = collections.defaultdict(lambda: (set(), set()))
    for node in reached:
        if not graph.where[node][2] or compiler_starter(graph, node) or carried(node):
            continue  # data (a vtable), run by the file's "static constructors", or a caller's template
        calls, via = found[keys[node]]
        calls |= {graph.names.get(c, c) for c in direct.get(node, ())}
        # and what the library's templates it names call (its entry is theirs)
        todo_t, seen_t = [node], {node}
        while todo_t:
            for t in graph.edges.get(todo_t.pop(), ()):
                if t not in seen_t and t in reached and carried(t):
                    seen_t.add(t)
                    todo_t.append(t)
                    calls |= {graph.names.get(c, c) for c in direct.get(t, ())}
        via |= {keys[t][1] for t in project_callees(graph, node, reached)
                if group(t) in (None, group(node)) and keys[t] != keys[node]}
    return found, direct, reached


# ----------------------------------------------------------------------------
# The allow-list


KINDS = ("own", "given")


def read_allow(path):
    entries, problems = {}, []
    if not path.exists():
        return entries, problems
    for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
        if not line.strip() or line.lstrip().startswith("#"):
            continue
        parts = [p.strip() for p in line.split(" | ", 3)]
        if len(parts) != 4 or not all(parts) or parts[2] not in KINDS:
            problems.append("%s:%d: not <file> | <function> | own or given | <reason>: %s" % (path, number, line))
            continue
        file, function, kind, reason = parts
        if (file, function) in entries:
            problems.append("%s:%d: a second entry for %s | %s" % (path, number, file, function))
        entries[(file, function)] = (kind, reason, number)
    return entries, problems


def write_allow(path, keys, entries):
    # The list's own head (its comment lines up to the first entry) is kept;
    # a new list starts with the standard one.
    head = []
    if path.exists():
        for line in path.read_text(encoding="utf-8").splitlines():
            if line.strip() and not line.startswith("#"):
                break
            head.append(line)
    while head and not head[-1].strip():
        head.pop()
    lines = ["\n".join(head) + "\n" if head else HEADER]
    for key in sorted(keys):
        kind, reason, _ = entries.get(key, ("given", "TODO", 0))
        lines.append("%s | %s | %s | %s" % (key[0], key[1], kind, reason))
    path.write_text("\n".join(lines) + "\n", encoding="utf-8")


IOCTL_CALL = re.compile(r"\bioctl\s*\(")


def ioctl_requests(text):
    """The request names that the source passes to ioctl, and the number of
    calls whose request is no plain name (a variable, an expression)."""
    names, unread = set(), 0
    for m in IOCTL_CALL.finditer(text):
        depth, i, args, start = 0, m.end(), [], m.end()
        while i < len(text):
            c = text[i]
            if c in "([{":
                depth += 1
            elif c in ")]}":
                if depth == 0:
                    break
                depth -= 1
            elif c == "," and depth == 0:
                args.append(text[start:i].strip())
                start = i + 1
            i += 1
        args.append(text[start:i].strip())
        if len(args) >= 2 and re.fullmatch(r"[A-Z_][A-Z0-9_]*", args[1]):
            names.add(args[1])
        else:
            unread += 1
    return names, unread


def read_no_path(path):
    """The names on the no-path list, and the list's faults."""
    names, problems = set(), []
    if not path.exists():
        return names, ["%s: the list of imports that take no path is missing" % path]
    for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
        name = line.strip()
        if not name or name.startswith("#"):
            continue
        if name in names:
            problems.append("%s:%d: a second entry for %s" % (path, number, name))
        names.add(name)
    return names, problems


def ninja_rules(build):
    """{object path relative to the build folder: its source} from
    build.ninja, or None where the build has no build.ninja."""
    path = build / "build.ninja"
    if not path.is_file():
        return None
    rules = {}
    text = re.sub(r"\$\n\s*", "", path.read_text(encoding="utf-8", errors="replace"))
    token = re.compile(r"(?:\$.|[^\s$])+")

    def unescape(t):
        return re.sub(r"\$(.)", r"\1", t)

    for line in text.splitlines():
        if not line.startswith("build ") or ".o:" not in line:
            continue
        words = token.findall(line[len("build "):])
        if len(words) < 3 or not words[0].endswith(".o:"):
            continue  # one object and its rule, as CMake writes a compile step
        inputs = []
        for w in words[2:]:
            if w in ("|", "||", "|@"):
                break
            inputs.append(unescape(w))
        if len(inputs) == 1:
            rules[unescape(words[0][:-1])] = inputs[0]
    return rules


def place_objects(args):
    """[(object path, its source file relative to the tree)], the objects
    that cannot be placed (each a line naming it) and notes."""
    placed, problems, notes = [], [], []
    if args.objects:
        for folder in args.objects:
            placed.extend((p, p.relative_to(folder).as_posix()[:-2]) for p in sorted(folder.rglob("*.o")) if p.is_file())
        return placed, problems, notes
    build = (args.build or args.root / "build").resolve()
    root = args.root.resolve()
    rules = ninja_rules(build)
    for lib in LIBRARIES:
        rel = "%s/CMakeFiles/velno_%s.dir/" % (lib, lib)
        d = build / rel
        if not d.is_dir():
            return None, ["%s: no objects of velno_%s (build it first: scripts/build.sh)" % (d, lib)], notes
        on_disk = {p.relative_to(build).as_posix() for p in d.rglob("*.o") if p.is_file()}
        if rules is None:
            # no build.ninja: each object is placed by its path; one whose
            # source is not in the tree cannot be told from a generated one
            for o in sorted(on_disk):
                source = source_of(build / o, build)
                if (root / source).is_file():
                    placed.append((build / o, source))
                else:
                    problems.append("%s: an object of velno_%s whose source %s is not in the tree (generated, or "
                                    "gone: build again from clean), not placed" % (build / o, lib, source))
            continue
        named = {o: src for o, src in rules.items() if o.startswith(rel)}
        for o in sorted(on_disk - set(named)):
            notes.append("%s: not an object of the build (its source went), not read" % (build / o))
        for o, src in sorted(named.items()):
            source = Path(src) if Path(src).is_absolute() else build / src
            source = Path(os.path.normpath(source))
            if o not in on_disk:
                problems.append("%s: an object of velno_%s that the build names is not there (build it first)"
                                % (build / o, lib))
            elif source == build or build in source.parents:
                problems.append("%s: an object of velno_%s from the generated source %s, which the check cannot "
                                "read as the tree's" % (build / o, lib, source))
            elif root not in source.parents:
                problems.append("%s: an object of velno_%s from %s, outside the tree" % (build / o, lib, source))
            else:
                placed.append((build / o, source.relative_to(root).as_posix()))
    return placed, problems, notes


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--root", type=Path, default=SOURCE, help="the source tree")
    parser.add_argument("--build", type=Path, help="the build folder (default: <root>/build)")
    parser.add_argument("--objects", type=Path, nargs="+",
                        help="object folders to read instead (a file's name is its path below the folder)")
    parser.add_argument("--allow", type=Path)
    parser.add_argument("--update", action="store_true")
    parser.add_argument("--list", action="store_true")
    parser.add_argument("--why")
    parser.add_argument("--imports", action="store_true")
    parser.add_argument("--no-path", type=Path)
    args = parser.parse_args()
    allow = args.allow or args.root / "scripts/path-calls-allowed.txt"

    placed, unplaced, notes = place_objects(args)
    if placed is None:
        print("\n".join(unplaced), file=sys.stderr)
        return 2
    for note in notes:
        print("note: " + note, file=sys.stderr)
    if not placed and not unplaced:
        print("no objects in %s" % ", ".join(str(f) for f in args.objects or [args.build or args.root / "build"]),
              file=sys.stderr)
        return 2
    objects = []
    for p, file in placed:
        try:
            o = Obj(p)
        except (ValueError, struct.error, IndexError, OSError) as e:
            unplaced.append("%s: an object the check cannot read (%s), not placed" % (p, e))
            continue
        if not o.symbols:
            unplaced.append("%s: an object without a symbol table, not placed" % p)
            continue
        if o.lto:
            unplaced.append("%s: an object the check cannot read (it holds the compiler's code for link-time "
                            "optimisation, which the linker compiles anew: build it without -flto), not placed" % p)
            continue
        if not o.code:
            # what it holds (data, tables of addresses) is still read
            unplaced.append("%s: an object the check cannot read (it holds no machine code)" % p)
        o.file = file
        objects.append(o)
    no_path_list = args.no_path or NO_PATH
    no_path, no_path_problems = read_no_path(no_path_list)
    graph = Graph(objects, frozenset(no_path))
    import_problems = []
    for name in sorted(graph.imports, key=lambda n: graph.names.get(n, n)):
        kind, shown = graph.kind[name], graph.names.get(name, name)
        files = sorted(graph.imports[name])
        where = ", ".join(files[:3]) + (", ..." if len(files) > 3 else "")
        if kind == "neither":
            import_problems.append("%s: imports %s, on neither the no-path list (%s) nor the path calls of %s: read "
                                   "what it does and put it on one of them" % (where, shown, no_path_list.name,
                                                                               Path(__file__).name))
        elif kind == "both":
            import_problems.append("%s: %s is a path call and on the no-path list (%s): take it off the list"
                                   % (where, shown, no_path_list.name))
        if kind != "none":
            for file, section in sorted(graph.unplaced.get(name, ())):
                import_problems.append("%s: %s is named from %s, which is no function or data the check can name"
                                       % (file, shown, section))

    if args.imports:
        for name in sorted(graph.imports, key=lambda n: graph.names.get(n, n)):
            print("%s\t%s\t%s" % (graph.kind[name], graph.names.get(name, name), " ".join(sorted(graph.imports[name]))))
        return 0
    entries, allow_problems = read_allow(allow)
    problems = unplaced + no_path_problems + import_problems
    own = frozenset(k for k, (kind, _, _) in entries.items() if kind == "own")
    given = frozenset(k for k, (kind, _, _) in entries.items() if kind == "given")
    found, direct, reached = listed(graph, args.root, own, given)

    if args.list or args.why:
        by_key = collections.defaultdict(set)
        for node in reached:
            if graph.where[node][2]:
                by_key[key_of(graph, node)].add(node)
        for key in sorted(found):
            if args.why and args.why not in key[1]:
                continue
            calls, via = found[key]
            print("%s | %s | %s" % (key + (entries.get(key, ("given (no entry)",))[0],)))
            if calls:
                print("    calls  " + ", ".join(sorted(short_name_keep_std(c) for c in calls)))
            if via:
                print("    via    " + ", ".join(sorted({graph.display(v) for v in via})))
            if args.why:
                for line in chains(graph, direct, reached, by_key[key]):
                    print("    chain  " + line)
        return 0

    if args.update:
        if allow_problems:
            print("\n".join(allow_problems), file=sys.stderr)
            return 1
        write_allow(allow, found.keys(), entries)
        new = [k for k in found if k not in entries]
        print("%s: %d entries, %d new (reason TODO), %d dropped"
              % (allow, len(found), len(new), len([k for k in entries if k not in found])))
        if problems:
            print("\n".join(problems), file=sys.stderr)
            return 1
        return 0

    problems += allow_problems

    for key in sorted(found):
        if key not in entries:
            calls, via = found[key]
            what = sorted(short_name_keep_std(c) for c in calls) + sorted({graph.display(v) for v in via})
            problems.append("%s: %s reaches the file system by a path (%s), and the allow-list does not keep it"
                            % (key[0], key[1], ", ".join(what[:6]) + (", ..." if len(what) > 6 else "")))
    for key, (kind, reason, number) in sorted(entries.items()):
        if key in found and any(re.sub(r"@.*$", "", c) in REQUEST_CALLS for c in found[key][0]):
            source = args.root / key[0]
            text = source.read_text(encoding="utf-8", errors="replace") if source.is_file() else ""
            names, unread = ioctl_requests(text)
            if not names and not unread:
                unread = 1  # the call is not in the file's own text (a header's, a macro's)
            if unread:
                problems.append("%s:%d: %s | %s calls ioctl with a request the check cannot read from %s: pass a "
                                "request by its name there" % (allow, number, key[0], key[1], key[0]))
            missing = sorted(n for n in names if not re.search(r"\b%s\b" % n, reason))
            if missing:
                problems.append("%s:%d: %s | %s calls ioctl, and its reason does not name the request %s (say "
                                "why it takes no name)" % (allow, number, key[0], key[1], ", ".join(missing)))
        if key not in found:
            problems.append("%s:%d: an entry that matches no listed function (drop it): %s | %s"
                            % (allow, number, *key))
        elif TODO_REASON.match(reason):
            problems.append("%s:%d: an entry without its reason (%s): %s | %s" % (allow, number, reason, *key))
        elif len(reason.split()) < 4:
            problems.append("%s:%d: a reason too short to say why the place is safe (%s): %s | %s"
                            % (allow, number, reason, *key))
    if problems:
        print("\n".join(problems), file=sys.stderr)
        print("Root reaches a place that another account can change only through core/held_place.h or "
              "core/link_walk.h; a function that names a path itself needs its entry in %s with the reason it "
              "is safe (scripts/check-path-calls.py --update adds the missing ones as TODO)." % allow,
              file=sys.stderr)
        return 1
    print("%d functions reach the file system by a path, every one kept in %s with its reason"
          % (len(found), allow))
    return 0


def chains(graph, direct, reached, nodes):
    """One shortest chain from each node to a path call."""
    out = []
    for start in sorted(nodes):
        prev = {start: None}
        queue = collections.deque([start])
        end = None
        while queue:
            n = queue.popleft()
            if n in direct:
                end = n
                break
            for t in sorted(graph.edges.get(n, ())):
                if t in reached and t not in prev:
                    prev[t] = n
                    queue.append(t)
        if end is None:
            continue
        path = []
        n = end
        while n is not None:
            path.append(n)
            n = prev[n]
        steps = []
        for n in reversed(path):
            s = graph.display(n)
            if not steps or steps[-1] != s:
                steps.append(s)
        steps.append(", ".join(sorted({short_name_keep_std(graph.names.get(c, c)) for c in direct[end]})))
        line = " -> ".join(steps)
        if line not in out:
            out.append(line)
    return out


if __name__ == "__main__":
    sys.exit(main())
