"""The neural engine's set-up and conversion: the library's source archive is taken only with its
pinned digest and unpacked only inside its folder; the model's fetch keeps only files with their
pinned digest, and the converter writes the layout the engine's library reads, refusing a result that differs
from the pinned digest without leaving it where the build looks.

The fetch runs against a stand-in for the model hub's client (a module on PYTHONPATH) that
serves what the case puts in its folder; the converter runs on a small made-up model, with the
converter's Python (it needs numpy)."""

import hashlib
import http.server
import io
import json
import os
import pathlib
import shutil
import struct
import subprocess
import sys
import tarfile
import tempfile
import threading
import unittest

ROOT = pathlib.Path(__file__).resolve().parents[2]
FETCH = ROOT / "models" / "neural" / "fetch_model.py"
FETCH_SOURCE = ROOT / "third_party" / "fetch_source.py"
CONVERT = ROOT / "tools" / "neural" / "convert_whisper.py"
CONVERTER_PYTHON = os.environ.get("TAVREL_SETUP_PYTHON", sys.executable)

# Serves HUB_DIR/<name> as the download, copied into local_dir as the real client does, and
# records each request in HUB_DIR/requests.log.
FAKE_HUB = '''
import os, pathlib, shutil
def hf_hub_download(repo_id, filename, revision=None, local_dir=None):
    hub = pathlib.Path(os.environ["HUB_DIR"])
    with open(hub / "requests.log", "a") as log:
        log.write(f"{repo_id} {revision} {filename}\\n")
    target = pathlib.Path(local_dir) / filename
    shutil.copy(hub / filename, target)
    return str(target)
'''


def sha256(data):
    return hashlib.sha256(data).hexdigest()


class FetchTest(unittest.TestCase):
    def setUp(self):
        self.dir = pathlib.Path(tempfile.mkdtemp())
        self.hub = self.dir / "hub"
        self.hub.mkdir()
        (self.dir / "client" / "huggingface_hub").mkdir(parents=True)
        (self.dir / "client" / "huggingface_hub" / "__init__.py").write_text(FAKE_HUB)
        self.out = self.dir / "model"
        self.files = {"config.json": b'{"a": 1}', "model.safetensors": b"weights"}
        for name, data in self.files.items():
            (self.hub / name).write_bytes(data)

    def tearDown(self):
        shutil.rmtree(self.dir)

    def pins(self, **override):
        digests = {name: sha256(data) for name, data in self.files.items()}
        digests.update(override)
        lines = ["# pins", "repository owner/model", "revision 0123abc"]
        lines += [f"{digest} {name}" for name, digest in digests.items()]
        path = self.dir / "model.files"
        path.write_text("\n".join(lines) + "\n")
        return path

    def fetch(self, pins):
        env = dict(os.environ, HUB_DIR=str(self.hub), PYTHONPATH=str(self.dir / "client"))
        return subprocess.run([sys.executable, "-B", str(FETCH), "--files", str(pins),
                               "--out", str(self.out)], env=env, capture_output=True, text=True)

    def requests(self):
        log = self.hub / "requests.log"
        return log.read_text().splitlines() if log.exists() else []

    def test_fetches_each_file_at_the_pinned_revision_once(self):
        run = self.fetch(self.pins())
        self.assertEqual(run.returncode, 0, run.stderr)
        for name, data in self.files.items():
            self.assertEqual((self.out / name).read_bytes(), data)
        self.assertEqual(sorted(self.requests()),
                         ["owner/model 0123abc config.json", "owner/model 0123abc model.safetensors"])
        # Run again, everything is in place: nothing is fetched.
        self.assertEqual(self.fetch(self.pins()).returncode, 0)
        self.assertEqual(len(self.requests()), 2)

    def test_a_file_changed_in_place_is_fetched_again(self):
        self.assertEqual(self.fetch(self.pins()).returncode, 0)
        (self.out / "model.safetensors").write_bytes(b"damaged")
        run = self.fetch(self.pins())
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual((self.out / "model.safetensors").read_bytes(), b"weights")
        self.assertEqual(self.requests()[-1], "owner/model 0123abc model.safetensors")

    def test_a_download_with_another_digest_is_refused_and_not_kept(self):
        run = self.fetch(self.pins(**{"model.safetensors": "0" * 64}))
        self.assertNotEqual(run.returncode, 0)
        self.assertIn("model.safetensors", run.stderr)
        self.assertIn("0" * 64, run.stderr)
        self.assertFalse((self.out / "model.safetensors").exists())
        self.assertEqual([p.name for p in self.out.iterdir() if p.name != "config.json"], [])


def archive(members):
    """A .tar.gz of {name: bytes}; a name may climb out of the folder it is unpacked in."""
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode="w:gz") as tar:
        for name, data in members.items():
            info = tarfile.TarInfo(name)
            info.size = len(data)
            tar.addfile(info, io.BytesIO(data))
    return buffer.getvalue()


class SourceFetchTest(unittest.TestCase):
    """The source archive from a stand-in for PyPI's simple index, served on a local port."""

    def setUp(self):
        self.dir = pathlib.Path(tempfile.mkdtemp())
        self.files = {}
        served = self.files

        class Index(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                if self.path == "/simple/pkg/":
                    body = json.dumps({"files": [
                        {"filename": name, "url": f"http://127.0.0.1:{port}/files/{name}"}
                        for name in served]}).encode()
                elif self.path.startswith("/files/") and self.path[7:] in served:
                    body = served[self.path[7:]]
                else:
                    self.send_error(404)
                    return
                self.send_response(200)
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.HTTPServer(("127.0.0.1", 0), Index)
        port = self.server.server_port
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        self.index = f"http://127.0.0.1:{port}/simple"

    def tearDown(self):
        self.server.shutdown()
        self.server.server_close()
        shutil.rmtree(self.dir)

    def fetch(self, data, digest=None):
        self.files["pkg-1.0.tar.gz"] = data
        pin = self.dir / "source.pin"
        pin.write_text(f"# pin\npackage pkg\nfile pkg-1.0.tar.gz\nsha256 {digest or sha256(data)}\n")
        env = dict(os.environ, TAVREL_PYPI_SIMPLE=self.index)
        return subprocess.run([sys.executable, "-B", str(FETCH_SOURCE), "--pin", str(pin),
                               "--out", str(self.dir / "deps")], env=env, capture_output=True,
                              text=True)

    def test_unpacks_the_pinned_archive_once(self):
        run = self.fetch(archive({"pkg-1.0/CMakeLists.txt": b"project(x)"}))
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual((self.dir / "deps" / "pkg-1.0" / "CMakeLists.txt").read_bytes(),
                         b"project(x)")
        # A second run finds it complete and fetches nothing: the index may be gone.
        self.files.clear()
        self.assertEqual(self.fetch(b"", digest="0" * 64).returncode, 0)

    def test_refuses_another_archive_and_keeps_nothing_of_it(self):
        run = self.fetch(archive({"pkg-1.0/CMakeLists.txt": b"project(x)"}), digest="0" * 64)
        self.assertNotEqual(run.returncode, 0)
        self.assertIn("0" * 64, run.stderr)
        self.assertEqual(list((self.dir / "deps").iterdir()), [])

    def test_refuses_an_archive_that_writes_outside_its_folder(self):
        run = self.fetch(archive({"pkg-1.0/a": b"x", "pkg-1.0/../../escaped": b"x"}))
        self.assertNotEqual(run.returncode, 0)
        self.assertIn("outside", run.stderr)
        self.assertFalse((self.dir / "escaped").exists())
        self.assertEqual(list((self.dir / "deps").iterdir()), [])


def safetensors(tensors):
    """A .safetensors file of float32 tensors: {name: (shape, values)}."""
    header, data = {}, b""
    for name, (shape, values) in tensors.items():
        raw = struct.pack(f"<{len(values)}f", *values)
        header[name] = {"dtype": "F32", "shape": list(shape),
                        "data_offsets": [len(data), len(data) + len(raw)]}
        data += raw
    encoded = json.dumps(header).encode()
    return struct.pack("<Q", len(encoded)) + encoded + data


class ConvertTest(unittest.TestCase):
    """A model with one of each kind of tensor the converter treats apart."""

    CONFIG = {"num_mel_bins": 80, "vocab_size": 3, "max_source_positions": 4, "d_model": 32,
              "encoder_attention_heads": 1, "encoder_layers": 1, "max_target_positions": 4,
              "decoder_attention_heads": 1, "decoder_layers": 1}

    def setUp(self):
        self.dir = pathlib.Path(tempfile.mkdtemp())
        (self.dir / "config.json").write_text(json.dumps(self.CONFIG))
        # Byte-level BPE: "Ġ" is the space byte.
        (self.dir / "vocab.json").write_text(json.dumps({"a": 0, "Ġb": 1, "<|endoftext|>": 2}))
        query = [float(i % 7) - 3.0 for i in range(32 * 32)]
        (self.dir / "model.safetensors").write_bytes(safetensors({
            "model.encoder.conv1.bias": ((32,), [0.5] * 32),
            "model.decoder.layers.0.self_attn.q_proj.weight": ((32, 32), query),
            "model.decoder.layer_norm.weight": ((32,), [1.0] * 32),
            "proj_out.weight": ((3, 32), [0.0] * 96),
        }))

    def tearDown(self):
        shutil.rmtree(self.dir)

    def convert(self, *extra):
        out = self.dir / "model.bin"
        run = subprocess.run([CONVERTER_PYTHON, "-B", str(CONVERT), "--model", str(self.dir),
                              "--out", str(out), *extra], capture_output=True, text=True)
        return run, out

    def test_layout_names_and_types(self):
        run, out = self.convert("--type", "q8_0")
        self.assertEqual(run.returncode, 0, run.stderr)
        data = out.read_bytes()
        at = 0

        def ints(n):
            nonlocal at
            values = struct.unpack_from(f"<{n}i", data, at)
            at += 4 * n
            return values

        self.assertEqual(ints(1), (0x67676D6C,))
        self.assertEqual(ints(11), (3, 4, 32, 1, 1, 4, 32, 1, 1, 80, 2007))
        self.assertEqual(ints(2), (80, 201))  # Slaney filters of a 400-point FFT
        at += 80 * 201 * 4
        self.assertEqual(ints(1), (3,))
        tokens = []
        for _ in range(3):
            (length,) = ints(1)
            tokens.append(data[at:at + length])
            at += length
        self.assertEqual(tokens, [b"a", b" b", b"<|endoftext|>"])
        seen = {}
        while at < len(data):
            n_dims, name_length, kind = ints(3)
            dims = ints(n_dims)
            name = data[at:at + name_length].decode()
            at += name_length
            size = 1
            for d in dims:
                size *= d
            at += {0: 4 * size, 1: 2 * size, 8: size // 32 * 34}[kind]
            seen[name] = (dims, kind)
        self.assertEqual(at, len(data))
        self.assertEqual(seen, {
            "encoder.conv1.bias": ((1, 32), 0),  # 2-D, f32, as the loader allocates it
            "decoder.blocks.0.attn.query.weight": ((32, 32), 8),  # q8_0 blocks
            "decoder.ln.weight": ((32,), 0),
        })  # the tied output projection is left out

    def test_a_result_with_another_digest_is_refused_and_not_left_in_place(self):
        run, out = self.convert("--sha256", "0" * 64)
        self.assertNotEqual(run.returncode, 0)
        self.assertIn("0" * 64, run.stderr)
        self.assertFalse(out.exists())
        self.assertEqual(sorted(p.name for p in self.dir.iterdir()),
                         ["config.json", "model.safetensors", "vocab.json"])


if __name__ == "__main__":
    unittest.main()
