#!/usr/bin/env python3
"""Converts a Whisper model in the model hub's transformers layout (config.json, vocab.json,
model.safetensors) into the single file that the neural engine's library loads, and checks the
result against a pinned SHA-256: the conversion is deterministic, so the file the build makes is
the one that was measured.

Needs only numpy: it reads safetensors itself, and neither torch nor transformers is involved.

The file (little-endian int32 / float32 throughout):
  magic 0x67676d6c
  hyper-parameters: n_vocab, n_audio_ctx, n_audio_state, n_audio_head, n_audio_layer,
                    n_text_ctx, n_text_state, n_text_head, n_text_layer, n_mels, ftype
  mel filters: n_mel, n_fft (= 201 bins), then n_mel x n_fft float32 (Slaney filters of a 400-point
               FFT at 16 kHz)
  vocabulary: count, then per token a uint32 length and its bytes (byte-level BPE decoded)
  tensors until the end: n_dims, name length, type (0 f32, 1 f16, 8 q8_0), the sizes innermost
               first (the numpy shape reversed), the name, the data

    convert_whisper.py --model DIR --out FILE [--type q8_0|f16|f32] [--sha256 HEX]

With --type q8_0 the attention and MLP matrices and the token embedding are stored in blocks of
32 values with an f16 scale; the convolutions and positional embeddings stay f16 or f32, as the
loader allocates them.
"""
import argparse
import hashlib
import os
import json
import struct
import sys
from pathlib import Path

import numpy as np


def load_file(path):
    """Reads a .safetensors file: u64 header length, JSON header {name: {dtype, shape,
    data_offsets}}, then the raw little-endian data. Only numpy is needed."""
    dtypes = {"F32": "<f4", "F16": "<f2", "BF16": None, "I64": "<i8", "I32": "<i4"}
    raw = np.memmap(path, dtype=np.uint8, mode="r")
    n = int(np.frombuffer(raw[:8].tobytes(), "<u8")[0])
    header = json.loads(raw[8:8 + n].tobytes())
    out = {}
    for name, info in header.items():
        if name == "__metadata__":
            continue
        a, b = info["data_offsets"]
        buf = raw[8 + n + a:8 + n + b]
        if info["dtype"] == "BF16":
            arr = (np.frombuffer(buf.tobytes(), "<u2").astype(np.uint32) << 16).view(np.float32)
        else:
            arr = np.frombuffer(buf.tobytes(), dtypes[info["dtype"]])
        out[name] = arr.reshape(info["shape"])
    return out


def bytes_to_unicode():
    bs = list(range(ord("!"), ord("~") + 1)) + list(range(ord("¡"), ord("¬") + 1)) + \
        list(range(ord("®"), ord("ÿ") + 1))
    cs = bs[:]
    n = 0
    for b in range(256):
        if b not in bs:
            bs.append(b)
            cs.append(256 + n)
            n += 1
    return dict(zip(bs, [chr(c) for c in cs]))


def hz_to_mel_slaney(f):
    f = np.asanyarray(f, dtype=np.float64)
    f_sp = 200.0 / 3
    mels = f / f_sp
    min_log_hz = 1000.0
    min_log_mel = min_log_hz / f_sp
    logstep = np.log(6.4) / 27.0
    return np.where(f >= min_log_hz, min_log_mel + np.log(np.maximum(f, 1e-10) / min_log_hz) / logstep, mels)


def mel_to_hz_slaney(m):
    m = np.asanyarray(m, dtype=np.float64)
    f_sp = 200.0 / 3
    freqs = f_sp * m
    min_log_hz = 1000.0
    min_log_mel = min_log_hz / f_sp
    logstep = np.log(6.4) / 27.0
    return np.where(m >= min_log_mel, min_log_hz * np.exp(logstep * (m - min_log_mel)), freqs)


def mel_filters(sr=16000, n_fft=400, n_mels=80):
    """librosa.filters.mel(sr, n_fft, n_mels, fmin=0, fmax=sr/2, htk=False, norm='slaney')."""
    fftfreqs = np.linspace(0, sr / 2, 1 + n_fft // 2)
    mel_f = mel_to_hz_slaney(np.linspace(hz_to_mel_slaney(0.0), hz_to_mel_slaney(sr / 2), n_mels + 2))
    fdiff = np.diff(mel_f)
    ramps = mel_f[:, None] - fftfreqs[None, :]
    weights = np.zeros((n_mels, 1 + n_fft // 2))
    for i in range(n_mels):
        lower = -ramps[i] / fdiff[i]
        upper = ramps[i + 2] / fdiff[i + 1]
        weights[i] = np.maximum(0, np.minimum(lower, upper))
    enorm = 2.0 / (mel_f[2:n_mels + 2] - mel_f[:n_mels])
    weights *= enorm[:, None]
    return weights.astype(np.float32)


def q8_0(data):
    """ggml's quantize_row_q8_0_ref over rows of 32: d = amax/127, q = round(x/d) (half away from 0)."""
    x = np.ascontiguousarray(data, dtype=np.float32).reshape(-1, 32)
    d = np.abs(x).max(axis=1) / 127.0
    inv = np.divide(1.0, d, out=np.zeros_like(d), where=d != 0)
    v = x * inv[:, None]
    q = (np.sign(v) * np.floor(np.abs(v) + 0.5)).astype(np.int8)
    blocks = np.empty(x.shape[0], dtype=[("d", "<f2"), ("qs", "i1", 32)])
    blocks["d"] = d.astype(np.float16)
    blocks["qs"] = q
    return blocks.tobytes()


# transformers name pieces -> whisper.cpp names (the original OpenAI checkpoint names)
LAYER_MAP = {
    "self_attn.k_proj": "attn.key",
    "self_attn.q_proj": "attn.query",
    "self_attn.v_proj": "attn.value",
    "self_attn.out_proj": "attn.out",
    "self_attn_layer_norm": "attn_ln",
    "encoder_attn.k_proj": "cross_attn.key",
    "encoder_attn.q_proj": "cross_attn.query",
    "encoder_attn.v_proj": "cross_attn.value",
    "encoder_attn.out_proj": "cross_attn.out",
    "encoder_attn_layer_norm": "cross_attn_ln",
    "fc1": "mlp.0",
    "fc2": "mlp.2",
    "final_layer_norm": "mlp_ln",
}
TOP_MAP = {
    "encoder.layer_norm.bias": "encoder.ln_post.bias",
    "encoder.layer_norm.weight": "encoder.ln_post.weight",
    "encoder.embed_positions.weight": "encoder.positional_embedding",
    "decoder.layer_norm.bias": "decoder.ln.bias",
    "decoder.layer_norm.weight": "decoder.ln.weight",
    "decoder.embed_positions.weight": "decoder.positional_embedding",
    "decoder.embed_tokens.weight": "decoder.token_embedding.weight",
}
F32_ALWAYS = {"encoder.conv1.bias", "encoder.conv2.bias", "encoder.positional_embedding",
              "decoder.positional_embedding"}


def ggml_name(hf_name):
    if hf_name.startswith("model."):
        hf_name = hf_name[len("model."):]
    parts = hf_name.split(".")
    if len(parts) > 2 and parts[1] == "layers":
        inner = ".".join(parts[3:-1])
        return ".".join([parts[0], "blocks", parts[2], LAYER_MAP[inner], parts[-1]])
    return TOP_MAP.get(hf_name, hf_name)




FTYPES = {"f32": 0, "f16": 1, "q8_0": 2 * 1000 + 7}  # q8_0 with the quantisation version 2


def convert(model_dir, out, kind):
    cfg = json.loads((model_dir / "config.json").read_text(encoding="utf-8"))
    vocab = json.loads((model_dir / "vocab.json").read_text(encoding="utf-8"))
    tensors = load_file(str(model_dir / "model.safetensors"))
    use_f16 = kind != "f32"
    q8 = kind == "q8_0"

    n_mels = cfg["num_mel_bins"]
    filters = mel_filters(16000, 400, n_mels)
    byte_decoder = {v: k for k, v in bytes_to_unicode().items()}

    def w(*values):
        out.write(struct.pack("<" + "i" * len(values), *values))

    w(0x67676D6C)
    w(cfg["vocab_size"], cfg["max_source_positions"], cfg["d_model"],
      cfg["encoder_attention_heads"], cfg["encoder_layers"], cfg["max_target_positions"],
      cfg["d_model"], cfg["decoder_attention_heads"], cfg["decoder_layers"], n_mels, FTYPES[kind])
    w(*filters.shape)
    out.write(filters.astype("<f4").tobytes())
    items = sorted(vocab.items(), key=lambda kv: kv[1])
    if [i for _, i in items] != list(range(len(items))):
        raise ValueError("the vocabulary's ids are not 0..n-1")
    w(len(items))
    for token, _ in items:
        raw = bytes(byte_decoder[c] for c in token)
        w(len(raw))
        out.write(raw)
    count = 0
    for hf_name, data in tensors.items():
        if hf_name == "proj_out.weight":  # tied to the token embedding; the loader has no slot
            continue
        name = ggml_name(hf_name)
        data = data.astype(np.float32)  # safetensors may hold f16 or f32
        if name in ("encoder.conv1.bias", "encoder.conv2.bias"):
            data = data.reshape(-1, 1)  # the loader wants sizes (1, n_state)
        f16 = use_f16 and data.ndim >= 2 and name not in F32_ALWAYS
        quant = q8 and data.ndim == 2 and "conv" not in name and "positional" not in name
        encoded = name.encode()
        w(data.ndim, len(encoded), 8 if quant else (1 if f16 else 0))
        w(*reversed(data.shape))
        out.write(encoded)
        if quant:
            out.write(q8_0(data))
        else:
            out.write(np.ascontiguousarray(data.astype("<f2" if f16 else "<f4")).tobytes())
        count += 1
    return count


def main():
    parser = argparse.ArgumentParser(description="Converts a Whisper model for the neural engine")
    parser.add_argument("--model", required=True, type=Path)
    parser.add_argument("--out", required=True, type=Path)
    parser.add_argument("--type", default="q8_0", choices=sorted(FTYPES))
    parser.add_argument("--sha256", help="the digest the result must have")
    args = parser.parse_args()
    partial = args.out.with_name(args.out.name + ".partial")
    with open(partial, "wb") as out:
        count = convert(args.model, out, args.type)
    digest = hashlib.sha256(partial.read_bytes()).hexdigest()
    if args.sha256 and digest != args.sha256:
        partial.unlink()
        sys.exit(f"convert_whisper.py: the converted model has SHA-256 {digest}, not the pinned "
                 f"{args.sha256}; the model's files or the converter differ from those measured")
    os.replace(partial, args.out)
    print(f"converted {count} tensors to {args.out} ({args.type})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
