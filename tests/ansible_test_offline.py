#!/usr/bin/python3
"""Runs ansible-test with the Python packages this machine has from Debian, where PyPI cannot be
reached: each sanity test's virtual environment sees the system's packages (pylint, pycodestyle,
yamllint, voluptuous, ...) instead of having pinned versions installed into it with pip.

Usage: tests/ansible_test_offline.py sanity|units ARGS...   (from the collection's root)
"""
import sys

# pylint: disable=protected-access
import ansible_test._internal.commands.sanity as sanity
from ansible_test._internal import main, venv

_create = venv.create_virtual_environment


def _with_system_packages(args, python, path, system_site_packages=False, pip=False):
    del system_site_packages, pip
    return _create(args, python, path, True, False)


sanity.create_virtual_environment = _with_system_packages
sanity.run_pip = lambda *args, **kwargs: None

if __name__ == '__main__':
    main(sys.argv)
