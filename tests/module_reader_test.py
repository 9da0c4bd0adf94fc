#!/usr/bin/python3
"""Holds the fleet module's reader to the built tool: every document of the module's unit tables
(DOCUMENTS as a system details file, NAMED as a settings file) is given to the tool in a private
mount namespace whose /etc is a throwaway tmpfs, and what the tool prints must be what the module
predicts: refused or accepted, and for a settings file the very path it names.

Usage (as root): tests/module_reader_test.py QUILLFEN_BINARY
"""
import os
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, 'deploy', 'collections'))
sys.dont_write_bytecode = True

if os.environ.get('QUILLFEN_READER_INSIDE') != '1':
    os.execvpe('unshare', ['unshare', '--mount', '--propagation', 'private', sys.executable]
               + sys.argv, dict(os.environ, QUILLFEN_READER_INSIDE='1'))

# pylint: disable=wrong-import-position
from ansible_collections.quillfen.fleet.plugins.modules import mark  # noqa: E402
from ansible_collections.quillfen.fleet.tests.unit.plugins.modules import test_mark  # noqa: E402

binary = os.path.realpath(sys.argv[1])
work = tempfile.mkdtemp()
subprocess.run(['mount', '-t', 'tmpfs', 'quillfen-reader', work], check=True)
subprocess.run(['mount', '-t', 'tmpfs', 'quillfen-reader-etc', '/etc'], check=True)
os.mkdir('/etc/vorn_agent')
os.mkdir(os.path.join(work, 'conf'))
settings = '/etc/vorn_agent/vornagentsettings.json'
details = os.path.join(work, 'conf', 'SystemDetails.json')


def run(settings_bytes, details_bytes):
    with open(settings, 'wb') as f:
        f.write(settings_bytes)
    if details_bytes is None:
        if os.path.exists(details):
            os.unlink(details)
    else:
        with open(details, 'wb') as f:
            f.write(details_bytes)
    return subprocess.run([binary, 'set'], stdout=subprocess.PIPE, check=True).stdout


failures = 0
ours = ('{"DIRECTORY_PATH": "%s"}' % work).encode()
for data, mark_read in test_mark.DOCUMENTS:
    printed = run(ours, data).split(b'\n')[0]
    module = mark.read_members(data, (b'IsImagedComputer',))
    want = b'Corrupted System Details File' if module is None else b'Machine Marked as Image'
    if not printed.startswith(want):
        failures += 1
        print('FAIL: details %r: the module reads %r, the tool printed %r' % (data[:80], module, printed))
for data, named in test_mark.NAMED:
    printed = run(data, None).split(b'\n')[0]
    module = mark.details_named(data)
    want = (b'Corrupted Agent Settings File' if module is None else
            b'Unable to read the System Details : ' + module.encode('utf-8'))
    if printed != want and not (module is None and printed.startswith(want)):
        failures += 1
        print('FAIL: settings %r: the module names %r, the tool printed %r' % (data[:80], module, printed))
checked = len(test_mark.DOCUMENTS) + len(test_mark.NAMED)
print('module reader test: %d documents, %d where the module and the tool disagree' % (checked, failures))
sys.exit(failures > 0)
