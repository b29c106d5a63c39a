#!/usr/bin/env python3
"""Writes a tiny llama-architecture GGUF model with random weights.

The tokenizer is copied from a vocabulary-only GGUF file (the ones shipped
with the engine source), so the model tokenizes and detokenizes like a real
one. The weights are random but seeded, so the same arguments always give the
same bytes. The output projection is scaled up so the logits of different
tokens lie far apart: greedy decoding then picks the same token whether the
engine evaluates a prompt in one batch or token by token.

Only the standard library is used.
"""
import argparse
import random
import struct
import sys
from array import array

GGUF_MAGIC = b"GGUF"
GGUF_VERSION = 3
ALIGNMENT = 32

# GGUF value types.
T_U8, T_I8, T_U16, T_I16, T_U32, T_I32, T_F32, T_BOOL, T_STR, T_ARR, T_U64, T_I64, T_F64 = range(13)
SCALAR = {T_U8: "<B", T_I8: "<b", T_U16: "<H", T_I16: "<h", T_U32: "<I", T_I32: "<i",
          T_F32: "<f", T_BOOL: "<?", T_U64: "<Q", T_I64: "<q", T_F64: "<d"}
GGML_TYPE_F32 = 0


class Reader:
    def __init__(self, data):
        self.data = data
        self.pos = 0

    def take(self, n):
        if self.pos + n > len(self.data):
            raise ValueError("GGUF file ends early")
        b = self.data[self.pos:self.pos + n]
        self.pos += n
        return b

    def scalar(self, t):
        fmt = SCALAR[t]
        return struct.unpack(fmt, self.take(struct.calcsize(fmt)))[0]

    def string(self):
        n = self.scalar(T_U64)
        return self.take(n).decode("utf-8")

    def value(self, t):
        if t == T_STR:
            return self.string()
        if t == T_ARR:
            et = self.scalar(T_U32)
            n = self.scalar(T_U64)
            return (et, [self.value(et) for _ in range(n)])
        return self.scalar(t)


def read_metadata(path):
    """Returns the key-value section of a GGUF file as {key: (type, value)}."""
    with open(path, "rb") as f:
        r = Reader(f.read())
    if r.take(4) != GGUF_MAGIC:
        raise ValueError(f"{path} is not a GGUF file")
    version = r.scalar(T_U32)
    if version != GGUF_VERSION:
        raise ValueError(f"{path} has GGUF version {version}")
    r.scalar(T_U64)  # tensor count
    kv_count = r.scalar(T_U64)
    kv = {}
    for _ in range(kv_count):
        key = r.string()
        t = r.scalar(T_U32)
        kv[key] = (t, r.value(t))
    return kv


def pack_string(s):
    b = s.encode("utf-8")
    return struct.pack("<Q", len(b)) + b


def pack_value(t, v):
    if t == T_STR:
        return pack_string(v)
    if t == T_ARR:
        et, items = v
        out = [struct.pack("<IQ", et, len(items))]
        if et in SCALAR:
            out.append(struct.pack("<%d%s" % (len(items), SCALAR[et][1]), *items))
        else:
            out.extend(pack_value(et, x) for x in items)
        return b"".join(out)
    return struct.pack(SCALAR[t], v)


def random_tensor(rng, count, scale):
    # Uniform in [-scale, scale): enough for a model whose only job is to run.
    return array("f", [(rng.random() * 2.0 - 1.0) * scale for _ in range(count)])


def build(args):
    vocab_kv = read_metadata(args.vocab)
    tokens = vocab_kv["tokenizer.ggml.tokens"][1][1]
    n_vocab = len(tokens)
    n_embd, n_ff, n_layer, n_head = args.embd, args.ff, args.layers, args.heads
    rng = random.Random(args.seed)

    kv = [
        ("general.architecture", T_STR, "llama"),
        ("general.name", T_STR, args.name),
        ("general.file_type", T_U32, 0),  # all tensors f32
        ("llama.context_length", T_U32, args.context),
        ("llama.embedding_length", T_U32, n_embd),
        ("llama.block_count", T_U32, n_layer),
        ("llama.feed_forward_length", T_U32, n_ff),
        ("llama.attention.head_count", T_U32, n_head),
        ("llama.attention.head_count_kv", T_U32, n_head),
        ("llama.attention.layer_norm_rms_epsilon", T_F32, 1e-5),
        ("llama.rope.dimension_count", T_U32, n_embd // n_head),
        ("llama.rope.freq_base", T_F32, 10000.0),
        ("llama.vocab_size", T_U32, n_vocab),
    ]
    for key, (t, v) in vocab_kv.items():
        if key.startswith("tokenizer."):
            kv.append((key, t, v))
    if "tokenizer.chat_template" not in vocab_kv:
        kv.append(("tokenizer.chat_template", T_STR, CHAT_TEMPLATE))

    inv = 1.0 / (n_embd ** 0.5)
    tensors = [
        ("token_embd.weight", (n_embd, n_vocab), 1.0),
        ("output_norm.weight", (n_embd,), None),
        ("output.weight", (n_embd, n_vocab), args.output_scale),
    ]
    for i in range(n_layer):
        p = f"blk.{i}."
        tensors += [
            (p + "attn_norm.weight", (n_embd,), None),
            (p + "attn_q.weight", (n_embd, n_embd), inv),
            (p + "attn_k.weight", (n_embd, n_embd), inv),
            (p + "attn_v.weight", (n_embd, n_embd), inv),
            (p + "attn_output.weight", (n_embd, n_embd), inv),
            (p + "ffn_norm.weight", (n_embd,), None),
            (p + "ffn_gate.weight", (n_embd, n_ff), inv),
            (p + "ffn_up.weight", (n_embd, n_ff), inv),
            (p + "ffn_down.weight", (n_ff, n_embd), 1.0 / (n_ff ** 0.5)),
        ]

    header = [GGUF_MAGIC, struct.pack("<IQQ", GGUF_VERSION, len(tensors), len(kv))]
    for key, t, v in kv:
        header += [pack_string(key), struct.pack("<I", t), pack_value(t, v)]
    data = []
    offset = 0
    for name, dims, scale in tensors:
        count = 1
        for d in dims:
            count *= d
        header += [pack_string(name), struct.pack("<I", len(dims)),
                   struct.pack("<%dQ" % len(dims), *dims), struct.pack("<IQ", GGML_TYPE_F32, offset)]
        # Norm weights are ones, as a trained model's start out.
        values = array("f", [1.0] * count) if scale is None else random_tensor(rng, count, scale)
        raw = values.tobytes() if sys.byteorder == "little" else _swapped(values)
        pad = (-len(raw)) % ALIGNMENT
        data.append(raw + b"\0" * pad)
        offset += len(raw) + pad

    head = b"".join(header)
    head += b"\0" * ((-len(head)) % ALIGNMENT)
    return head + b"".join(data)


def _swapped(values):
    values = array("f", values)
    values.byteswap()
    return values.tobytes()


# A ChatML-style template, used only when the vocabulary brings none.
CHAT_TEMPLATE = (
    "{% for message in messages %}"
    "{{ '<|im_start|>' + message['role'] + '\n' + message['content'] + '<|im_end|>' + '\n' }}"
    "{% endfor %}"
    "{% if add_generation_prompt %}{{ '<|im_start|>assistant\n' }}{% endif %}"
)


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--vocab", required=True, help="vocabulary-only GGUF file to take the tokenizer from")
    p.add_argument("--out", required=True, help="where to write the model")
    p.add_argument("--name", default="corvandel-tiny")
    p.add_argument("--seed", type=int, default=20261214)
    p.add_argument("--embd", type=int, default=64)
    p.add_argument("--ff", type=int, default=128)
    p.add_argument("--layers", type=int, default=2)
    p.add_argument("--heads", type=int, default=4)
    p.add_argument("--context", type=int, default=2048)
    p.add_argument("--output-scale", type=float, default=4.0)
    args = p.parse_args()
    blob = build(args)
    tmp = args.out + ".tmp"
    with open(tmp, "wb") as f:
        f.write(blob)
    import os
    os.replace(tmp, args.out)


if __name__ == "__main__":
    main()
