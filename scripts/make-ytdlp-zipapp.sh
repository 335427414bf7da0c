#!/usr/bin/env bash
# Packs the installed yt_dlp Python package (Debian's python3-yt-dlp) into one
# self-contained zipapp: a zip with a __main__.py behind a "#!/usr/bin/env
# python3" line, the same form as yt-dlp's own release file. The result needs
# only python3, not the Debian package.
#
#   scripts/make-ytdlp-zipapp.sh <output>
#
# Each module also travels compiled, for the python3 that packs it (Debian's,
# the one the program finds on a user's machine): without bytecode every start
# compiles yt-dlp's modules again, which takes most of its start-up time. The
# bytecode is hash-based and unchecked, so the zip's fixed times do not void it;
# a Python of another version ignores it and reads the sources, as before.
#
# The archive is reproducible (sorted entries, fixed times), and it is not
# rebuilt while it is newer than the package and this script.
set -euo pipefail
out=$1

python=/usr/bin/python3
[[ -x "$python" ]] || python=$(command -v python3)
package=$("$python" -c 'import os, yt_dlp; print(os.path.dirname(yt_dlp.__file__))' 2>/dev/null) || {
  echo "make-ytdlp-zipapp: the yt_dlp Python package is not installed (run scripts/install-deps.sh)" >&2
  exit 1
}

if [[ -f "$out" && -z $(find "$package" "$0" -newer "$out" -print -quit) ]]; then
  exit 0
fi

mkdir -p "$(dirname "$out")"
"$python" - "$package" "$out.partial" <<'EOF'
import os, py_compile, stat, sys, tempfile, zipfile

package, out = sys.argv[1], sys.argv[2]
main = b"import sys\nfrom yt_dlp import main\n\nif __name__ == '__main__':\n    sys.exit(main())\n"

def add(archive, name, data):
    info = zipfile.ZipInfo(name, date_time=(1980, 1, 1, 0, 0, 0))
    info.compress_type = zipfile.ZIP_DEFLATED
    info.external_attr = (stat.S_IFREG | 0o644) << 16
    archive.writestr(info, data, compresslevel=9)

files = []
for folder, dirs, names in os.walk(package):
    dirs[:] = sorted(d for d in dirs if d != "__pycache__")
    for name in names:
        if name.endswith((".pyc", ".pyo")):
            continue
        path = os.path.join(folder, name)
        files.append((os.path.join("yt_dlp", os.path.relpath(path, package)), path))

def bytecode(name, path, scratch):
    compiled = os.path.join(scratch, "module.pyc")
    py_compile.compile(path, cfile=compiled, dfile=name, doraise=True,
                       invalidation_mode=py_compile.PycInvalidationMode.UNCHECKED_HASH)
    with open(compiled, "rb") as result:
        return result.read()

with open(out, "wb") as target, tempfile.TemporaryDirectory() as scratch:
    target.write(b"#!/usr/bin/env python3\n")
    with zipfile.ZipFile(target, "w") as archive:
        add(archive, "__main__.py", main)
        for name, path in sorted(files):
            with open(path, "rb") as source:
                add(archive, name, source.read())
            # zipimport looks for "module.pyc" beside "module.py".
            if name.endswith(".py"):
                add(archive, name + "c", bytecode(name, path, scratch))
os.chmod(out, 0o755)
EOF
mv -f "$out.partial" "$out"
