#!/usr/bin/env python3
"""Rewrites a Whisper model from CTranslate2's float16 form into whisper.cpp's
ggml file, byte for byte as whisper.cpp's own converter writes it from
OpenAI's checkpoint, so that the result can be proven by the SHA-1 values
whisper.cpp publishes for its model files.

    whisper_ggml_from_ct2.py ASSETS OUT MODEL.BIN [MODEL.BIN.PART ...]

ASSETS is the `whisper/assets` folder of OpenAI's whisper package
(mel_filters.npz and the tiktoken vocabularies). Several model files are
read as one, in the order given (a model shipped in parts).
"""
import base64
import re
import struct
import sys

import numpy as np

CT2_FLOAT16 = 4
GGML_MAGIC = 0x67676D6C


def read_ct2(data):
    """Variables of a CTranslate2 model file, as {name: numpy array}."""
    at = 0

    def take(fmt):
        nonlocal at
        values = struct.unpack_from("<" + fmt, data, at)
        at += struct.calcsize("<" + fmt)
        return values

    def string():
        nonlocal at
        (length,) = take("H")
        text = bytes(data[at : at + length]).rstrip(b"\0").decode()
        at += length
        return text

    (version,) = take("I")
    if version != 6:
        raise SystemExit(f"unsupported CTranslate2 model version {version}")
    model_class = string()
    if model_class != "WhisperSpec":
        raise SystemExit(f"not a Whisper model: {model_class}")
    take("I")  # revision of the model class
    (count,) = take("I")
    variables = {}
    for _ in range(count):
        name = string()
        (rank,) = take("B")
        shape = take("I" * rank)
        dtype, size = take("BI")
        raw = data[at : at + size]
        at += size
        if dtype == CT2_FLOAT16:
            variables[name] = np.frombuffer(raw, dtype="<f2").reshape(shape)
        else:
            variables[name] = raw  # the model's scalars (flags, head counts)
    return variables


def scalar(raw):
    return int.from_bytes(bytes(raw), "little", signed=True)


def layer_count(variables, side):
    return len({name.split("/")[1] for name in variables if re.match(rf"{side}/layer_\d+/", name)})


def checkpoint_tensors(v, n_audio_layer, n_text_layer, n_state):
    """(name, array) in the order of OpenAI's checkpoint, which whisper.cpp's
    converter keeps."""

    def linear(prefix, src):
        yield f"{prefix}.weight", v[f"{src}/weight"]
        yield f"{prefix}.bias", v[f"{src}/bias"]

    def norm(prefix, src):
        yield f"{prefix}.weight", v[f"{src}/gamma"]
        yield f"{prefix}.bias", v[f"{src}/beta"]

    def attention(prefix, q_w, q_b, k_w, v_w, v_b, out):
        # The key projection has no bias in Whisper; CTranslate2 fuses it
        # with a zero bias.
        yield f"{prefix}.query.weight", q_w
        yield f"{prefix}.query.bias", q_b
        yield f"{prefix}.key.weight", k_w
        yield f"{prefix}.value.weight", v_w
        yield f"{prefix}.value.bias", v_b
        yield from linear(f"{prefix}.out", out)

    def self_attention(prefix, src):
        w, b = v[f"{src}/linear_0/weight"], v[f"{src}/linear_0/bias"]
        if np.any(b[n_state : 2 * n_state]):
            raise SystemExit(f"{src}: key bias is not zero")
        yield from attention(prefix, w[:n_state], b[:n_state], w[n_state : 2 * n_state], w[2 * n_state :],
                             b[2 * n_state :], f"{src}/linear_1")

    def cross_attention(prefix, src):
        kv_w, kv_b = v[f"{src}/linear_1/weight"], v[f"{src}/linear_1/bias"]
        if np.any(kv_b[:n_state]):
            raise SystemExit(f"{src}: key bias is not zero")
        yield from attention(prefix, v[f"{src}/linear_0/weight"], v[f"{src}/linear_0/bias"], kv_w[:n_state],
                             kv_w[n_state:], kv_b[n_state:], f"{src}/linear_2")

    def block(prefix, src, cross):
        yield from norm(f"{prefix}.mlp_ln", f"{src}/ffn/layer_norm")
        yield from linear(f"{prefix}.mlp.0", f"{src}/ffn/linear_0")
        yield from linear(f"{prefix}.mlp.2", f"{src}/ffn/linear_1")
        yield from norm(f"{prefix}.attn_ln", f"{src}/self_attention/layer_norm")
        yield from self_attention(f"{prefix}.attn", f"{src}/self_attention")
        if cross:
            yield from norm(f"{prefix}.cross_attn_ln", f"{src}/attention/layer_norm")
            yield from cross_attention(f"{prefix}.cross_attn", f"{src}/attention")

    yield "decoder.positional_embedding", v["decoder/position_encodings/encodings"]
    yield "encoder.positional_embedding", v["encoder/position_encodings/encodings"]
    yield "decoder.token_embedding.weight", v["decoder/embeddings/weight"]
    for i in range(n_text_layer):
        yield from block(f"decoder.blocks.{i}", f"decoder/layer_{i}", cross=True)
    yield from norm("decoder.ln", "decoder/layer_norm")
    yield from linear("encoder.conv1", "encoder/conv1")
    yield from linear("encoder.conv2", "encoder/conv2")
    for i in range(n_audio_layer):
        yield from block(f"encoder.blocks.{i}", f"encoder/layer_{i}", cross=False)
    yield from norm("encoder.ln_post", "encoder/layer_norm")


def vocabulary(assets, multilingual):
    path = f"{assets}/{'multilingual' if multilingual else 'gpt2'}.tiktoken"
    with open(path, "rb") as f:
        tokens = [base64.b64decode(line.split()[0]) for line in f.read().splitlines() if line]
    if not multilingual:
        # The English-only files were made from a vocabulary that still held it.
        tokens.append(b"<|endoftext|>")
    return tokens


def convert(assets, out_path, parts):
    data = memoryview(b"".join(open(p, "rb").read() for p in parts))
    v = read_ct2(data)
    n_vocab, n_text_state = v["decoder/embeddings/weight"].shape
    n_audio_ctx, n_audio_state = v["encoder/position_encodings/encodings"].shape
    n_text_ctx = v["decoder/position_encodings/encodings"].shape[0]
    n_mels = v["encoder/conv1/weight"].shape[1]
    n_audio_layer, n_text_layer = layer_count(v, "encoder"), layer_count(v, "decoder")
    if n_audio_state != n_text_state:
        raise SystemExit("encoder and decoder widths differ")
    multilingual = n_vocab >= 51865

    with np.load(f"{assets}/mel_filters.npz") as f:
        filters = f[f"mel_{n_mels}"].astype("<f4")
    filters = filters + np.float32(0.0)  # -0.0 is stored as +0.0 in the official files

    with open(out_path, "wb") as out:
        out.write(struct.pack("<12i", GGML_MAGIC, n_vocab, n_audio_ctx, n_audio_state, scalar(v["encoder/num_heads"]),
                              n_audio_layer, n_text_ctx, n_text_state, scalar(v["decoder/num_heads"]), n_text_layer,
                              n_mels, 1))
        out.write(struct.pack("<2i", *filters.shape))
        out.write(filters.tobytes())
        tokens = vocabulary(assets, multilingual)
        out.write(struct.pack("<i", len(tokens)))
        for token in tokens:
            out.write(struct.pack("<i", len(token)) + token)

        for name, tensor in checkpoint_tensors(v, n_audio_layer, n_text_layer, n_audio_state):
            if name in ("encoder.conv1.bias", "encoder.conv2.bias"):
                tensor = tensor.reshape(tensor.shape[0], 1)
            as_f32 = tensor.ndim < 2 or name in (
                "encoder.conv1.bias", "encoder.conv2.bias", "encoder.positional_embedding",
                "decoder.positional_embedding")
            tensor = tensor.astype("<f4") if as_f32 else tensor.astype("<f2")
            encoded = name.encode()
            out.write(struct.pack("<3i", tensor.ndim, len(encoded), 0 if as_f32 else 1))
            out.write(struct.pack(f"<{tensor.ndim}i", *reversed(tensor.shape)))
            out.write(encoded)
            out.write(np.ascontiguousarray(tensor).tobytes())


if __name__ == "__main__":
    if len(sys.argv) < 4:
        raise SystemExit(__doc__)
    convert(sys.argv[1], sys.argv[2], sys.argv[3:])
