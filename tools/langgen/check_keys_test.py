#!/usr/bin/env python3
"""check_keys.py against small trees: a planted missing key in each kind of caller fails, the
known forms pass."""

import pathlib
import subprocess
import sys
import tempfile
import unittest

CHECKER = pathlib.Path(__file__).with_name("check_keys.py")


def run(files):
    with tempfile.TemporaryDirectory() as folder:
        root = pathlib.Path(folder)
        tables = {"ui/lang/en.tsv": "Open\t\nrel-mouse-exit-{}-tip\tPress {} to exit.\n",
                  "ui/lang/de.tsv": "Open\tÖffnen\nOnly German\tNur Deutsch\n"}
        for name, text in {**tables, **files}.items():
            path = root / name
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(text, encoding="utf-8")
        result = subprocess.run([sys.executable, str(CHECKER), "--root", str(root)],
                                capture_output=True, text=True)
        return result.returncode, result.stderr


class CheckKeysTest(unittest.TestCase):
    def test_known_keys_pass(self):
        code, err = run({
            "ui/index.html": "<script>translate('Open'); translate(\"Only German\")</script>",
            "ui/common.tis": "var t = translate('rel-mouse-exit-{Ctrl+Alt}-tip', 1);\n"
                             "el.style.transform = \"translate(\" + x + \"px)\";\n"
                             "var v = translate(name); ctx.translate(10, 20);\n",
            "src/tray/tray.cpp": 'auto open = translator.translate("Open");\n',
            "src/tray/tray_test.cpp": 'translator.translate("Not in a table");\n',
            "ui/settings.tis": "translate('Clear permanent password')\n",
        })
        self.assertEqual(code, 0, err)

    def test_missing_keys_fail_with_their_place(self):
        for name, text in [("ui/index.html", "<b>{translate('Opn')}</b>"),
                           ("ui/common.tis", 'x = translate("Opn");'),
                           ("ui/cm.js", "x = translate('Opn' );"),
                           ("src/tray/tray.cpp", 'x = translator_->translate("Opn");')]:
            code, err = run({name: "\n" + text + "\n"})
            self.assertEqual(code, 1, name)
            self.assertIn(f"{name}:2:", err)
            self.assertIn("'Opn'", err)

    def test_a_malformed_table_fails(self):
        code, err = run({"ui/lang/fr.tsv": "Open without a tab\n"})
        self.assertEqual(code, 1)
        self.assertIn("no tab", err)


if __name__ == "__main__":
    unittest.main()
