"""--help and the manual page name the same options: the long options that `ftpserv --help` lists
and those the manual's OPTIONS section describes are one set, and so are those of `ftpserv user
--help` and the section on the user subcommand, once the program has one.

    help_and_manual.py FTPSERV MANUAL_PAGE
"""
import os
import re
import sys
import unittest

from dist_support import WAIT, run

FTPSERV = MANUAL = None  # set from the command line
HELP_ONLY = {"--help", "--help-all", "--version"}


def help_options(*arguments):
    """The long options in the "Options:" list of the program's help, or None when the help
    cannot be had."""
    env = {key: value for key, value in os.environ.items() if key != "DISPLAY"}
    done = run([FTPSERV, *arguments, "--help"], timeout=WAIT, env=env)
    if done.returncode != 0 or "Options:" not in done.stdout:
        return None
    listing = done.stdout.split("Options:", 1)[1]
    # Each option starts a line, "  -h, --help" or "  --port <PORT>"; its text may go on below.
    return set(re.findall(r"^  (?:-\w, )?(--[\w-]+)", listing, re.MULTILINE))


def manual_options(section):
    """The long options in the tags (the line after each .TP) of one section of the page."""
    with open(MANUAL) as page:
        text = page.read()
    match = re.search(rf"^\.SH {re.escape(section)}\n(.*?)(?=^\.SH |\Z)", text,
                      re.MULTILINE | re.DOTALL)
    if not match:
        raise AssertionError(f"the manual page has no section {section}")
    tags = re.findall(r"^\.TP\n(.*)$", match.group(1), re.MULTILINE)
    return {"--" + name.replace("\\-", "-") for tag in tags
            for name in re.findall(r"\\-\\-((?:\w|\\-)+)", tag)}


class HelpAndManual(unittest.TestCase):
    def assert_same(self, in_help, in_manual, section):
        self.assertTrue(in_help, "no options found in --help")
        self.assertEqual(
            (sorted(in_help - in_manual), sorted(in_manual - in_help)), ([], []),
            f"(in --help only, in the manual's {section} only)")

    def test_the_options_section_names_every_option_of_help_and_no_other(self):
        self.assert_same(help_options(), manual_options("OPTIONS"), "OPTIONS")

    def test_the_user_subcommand_section_names_every_option_of_its_help(self):
        main, user = help_options(), help_options("user")
        if user is None or user == main:
            self.skipTest("this program has no user subcommand with a help of its own yet")
        self.assert_same(user - HELP_ONLY, manual_options("THE USER SUBCOMMAND") - HELP_ONLY,
                         "THE USER SUBCOMMAND")


if __name__ == "__main__":
    FTPSERV, MANUAL = sys.argv[1:3]
    unittest.main(argv=sys.argv[:1] + sys.argv[3:])
