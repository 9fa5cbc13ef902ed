#!/usr/bin/env python3
"""Converts the neural model as the model hub serves it (config, generation config, vocabulary,
tokenizer and model.safetensors of openai/whisper-base) into a CTranslate2 model folder for the
peer of neural_side_by_side.py, without torch: it fills in CTranslate2's description of a Whisper
model from the safetensors arrays as CTranslate2's own converter from transformers does.

    convert_whisper_ct2.py SNAPSHOT_DIR OUT_DIR [int8|float32]
"""
import json
import shutil
import sys
from pathlib import Path

from ctranslate2.converters import utils
from ctranslate2.specs import common_spec, whisper_spec
from safetensors.numpy import load_file


def convert(model_dir: Path, out_dir: Path, quantization: str) -> None:
    config = json.loads((model_dir / "config.json").read_text())
    generation = json.loads((model_dir / "generation_config.json").read_text())
    weights = {name.removeprefix("model."): array
               for name, array in load_file(str(model_dir / "model.safetensors")).items()}

    def linear(spec, prefix):
        spec.weight = weights[prefix + ".weight"]
        if prefix + ".bias" in weights:  # the key projections have none
            spec.bias = weights[prefix + ".bias"]

    def layer_norm(spec, prefix):
        spec.gamma = weights[prefix + ".weight"]
        spec.beta = weights[prefix + ".bias"]

    def attention(spec, prefix, self_attention):
        parts = [common_spec.LinearSpec() for _ in range(3)]
        for part, name in zip(parts, ("q_proj", "k_proj", "v_proj")):
            linear(part, f"{prefix}.{name}")
        if self_attention:
            utils.fuse_linear(spec.linear[0], parts)
        else:
            utils.fuse_linear(spec.linear[0], parts[:1])
            utils.fuse_linear(spec.linear[1], parts[1:])
        linear(spec.linear[-1], f"{prefix}.out_proj")

    spec = whisper_spec.WhisperSpec(config["encoder_layers"], config["encoder_attention_heads"],
                                    config["decoder_layers"], config["decoder_attention_heads"])
    for conv in ("conv1", "conv2"):
        getattr(spec.encoder, conv).weight = weights[f"encoder.{conv}.weight"]
        getattr(spec.encoder, conv).bias = weights[f"encoder.{conv}.bias"]
    for side, stack in (("encoder", spec.encoder), ("decoder", spec.decoder)):
        stack.position_encodings.encodings = weights[f"{side}.embed_positions.weight"]
        layer_norm(stack.layer_norm, f"{side}.layer_norm")
        for i, layer in enumerate(stack.layer):
            prefix = f"{side}.layers.{i}"
            attention(layer.self_attention, prefix + ".self_attn", True)
            layer_norm(layer.self_attention.layer_norm, prefix + ".self_attn_layer_norm")
            if side == "decoder":
                attention(layer.attention, prefix + ".encoder_attn", False)
                layer_norm(layer.attention.layer_norm, prefix + ".encoder_attn_layer_norm")
            linear(layer.ffn.linear_0, prefix + ".fc1")
            linear(layer.ffn.linear_1, prefix + ".fc2")
            layer_norm(layer.ffn.layer_norm, prefix + ".final_layer_norm")
    spec.decoder.scale_embeddings = 1.0
    spec.decoder.embeddings.weight = weights["decoder.embed_tokens.weight"]
    # The output projection is tied to the token embedding.
    spec.decoder.projection.weight = weights["decoder.embed_tokens.weight"]

    vocabulary = json.loads((model_dir / "vocab.json").read_text(encoding="utf-8"))
    vocabulary.update(json.loads((model_dir / "added_tokens.json").read_text(encoding="utf-8")))
    tokens = [token for token, _ in sorted(vocabulary.items(), key=lambda item: item[1])]
    if len(tokens) != config["vocab_size"]:
        sys.exit(f"convert_whisper_ct2.py: {len(tokens)} tokens, not {config['vocab_size']}")
    spec.register_vocabulary(tokens)
    spec.config.suppress_ids = generation["suppress_tokens"]
    spec.config.suppress_ids_begin = generation["begin_suppress_tokens"]
    spec.config.alignment_heads = generation.get("alignment_heads")
    spec.config.lang_ids = sorted(generation["lang_to_id"].values())
    spec.validate()
    spec.optimize(quantization=quantization)
    out_dir.mkdir(parents=True, exist_ok=True)
    spec.save(str(out_dir))
    for name in ("tokenizer.json", "preprocessor_config.json"):
        shutil.copy(model_dir / name, out_dir / name)


if __name__ == "__main__":
    if len(sys.argv) not in (3, 4):
        sys.exit(__doc__)
    convert(Path(sys.argv[1]), Path(sys.argv[2]), sys.argv[3] if len(sys.argv) == 4 else "int8")
