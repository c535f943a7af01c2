#!/usr/bin/env python3
"""The menu follower on small trees: what it must find, what it must name as
missing, and what it must leave alone."""
import io
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import menu_follow as mf  # noqa: E402


def tree(files):
    root = tempfile.mkdtemp()
    for rel, text in files.items():
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)
    return root


class FollowTest(unittest.TestCase):
    def walk(self, files):
        w = mf.follow(mf.dir_volume(tree(files)))
        out = io.StringIO()
        w.report(out)
        return w, out.getvalue()

    def test_syslinux_menus_are_followed_and_names_compare_as_fat_does(self):
        w, out = self.walk({
            "syslinux.cfg": "default /vesamenu.c32\nlabel a\n kernel /vesamenu.c32\n APPEND /VELNO/Tools.cfg\n"
                            "label b\n CONFIG /live/isolinux.cfg\n",
            "VESAMENU.C32": "", "velno/tools.cfg": "label m\n KERNEL /VELNO/tools/memdisk\n INITRD /x.iso\n"
                                                  "label h\n COM32 hdt.c32\nTEXT HELP\n Linux lives here\nENDTEXT\n"
                                                  "label l\n LINUX /k\n APPEND initrd=/i1.gz,/i2.gz quiet\n",
            "live/isolinux.cfg": "label r\n kernel vmlinuz\n append initrd=initrd.img\n",
            "live/vmlinuz": "", "live/initrd.img": "", "k": "", "i1.gz": "",
            "boot/grub/grub.cfg": "set timeout=5\n",
        })
        self.assertEqual(w.followed, ["/syslinux.cfg", "/velno/tools.cfg", "/live/isolinux.cfg",
                                      "/boot/grub/grub.cfg"])
        missing = sorted(path for _, _, path in w.missing)
        # hdt.c32 is looked up beside the menu that names it (the working folder is the root).
        self.assertEqual(missing, ["/VELNO/tools/memdisk", "/hdt.c32", "/i2.gz", "/x.iso"])
        self.assertIn("NOT FOUND: /i2.gz (APPEND initrd= in /velno/tools.cfg)", out)
        self.assertIn("followed 4 menu files", out)

    def test_images_the_legacy_loader_maps_are_looked_up(self):
        cmds = "find --set-root  --ignore-floppies /Extra/{0} ; map --heads=0 --mem /Extra/{0} (hd32); map --hook"
        w, _ = self.walk({
            "syslinux.cfg": "label g\n kernel /boot/grub/grub.exe\n APPEND --config-file=\"%s; chainloader (hd32)\n"
                            "label h\n kernel /boot/grub/grub.exe\n APPEND --config-file=\"%s\"\n"
                            % (cmds.format("a_b.iso"), cmds.format("gone.iso")),
            "boot/grub/grub.exe": "", "Extra/a_b.iso": "", "boot/grub/grub.cfg": "set timeout=5\n",
        })
        self.assertEqual([(kind, path) for _, kind, path in w.missing], [("APPEND map (hd32)", "/Extra/gone.iso")])

    def test_grub_paths_guards_and_devices(self):
        w, _ = self.walk({
            "syslinux.cfg": "",
            "boot/grub/grub.cfg":
                "set iso=/images/a.iso\n"
                "if [ -f /opt.cfg ]; then\n  source /opt.cfg\nelse\n  source /else.cfg\nfi\n"
                "if [ \"$grub_platform\" = \"efi\" ]; then\n"
                "menuentry \"x\" {\n  loopback loop $iso\n  linux (loop)/casper/vmlinuz\n"
                "  initrd ($root)/i1 /I2\n  chainloader +1\n}\n"
                "menuentry \"y\" {\n  configfile /boot/grub/Linux.cfg\n  configfile live/one/grub.cfg\n"
                "  configfile \"\\\\live\\\\one.cfg\"\n  source /boot/grub/broken.cfg\n}\nfi\n",
            "boot/grub/linux.cfg": "menuentry \"z\" {\n  linux /k --\n  chainloader /shellx64.efi\n}\n",
            "boot/grub/broken.cfg": "menuentry \"b\" {\n  linux /k\n",
            "images/a.iso": "", "i1": "", "i2": "", "k": "",
        })
        self.assertEqual(w.followed, ["/syslinux.cfg", "/boot/grub/grub.cfg", "/boot/grub/linux.cfg",
                                      "/boot/grub/broken.cfg"])
        self.assertEqual([(m, k) for m, k, _ in w.missing if k == "grub-script-check"],
                         [("/boot/grub/broken.cfg", "grub-script-check")])
        self.assertEqual([p for _, _, p in w.guarded], ["/opt.cfg"])
        self.assertEqual(sorted(p for _, k, p in w.missing if k != "grub-script-check"),
                         ["/else.cfg", "/shellx64.efi", "\\live\\one.cfg", "live/one/grub.cfg"])


if __name__ == "__main__":
    unittest.main()
