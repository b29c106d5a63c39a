#!/usr/bin/env python3
"""Writes a tiny llama-architecture GGUF model that answers with one fixed sentence.

The tokenizer is copied from a vocabulary-only GGUF file (the ones shipped
with the engine source), so the model tokenizes and detokenizes like a real
one. The weights are built, not trained: each token of the sentence has an
embedding direction of its own, and the output projection maps it to the next
token of the sentence, so greedy decoding (and sampling at any usual
temperature, since the logits lie far apart) answers every prompt with

    Hello from the tiny test model, chat works \u2713 and every reply repeats
    this sentence until its token limit.

and repeats it until the token limit. Readable, valid UTF-8 replies let a
person trying the program see chat work; the same tokens come out whether the
engine evaluates a prompt in one batch or token by token, so drafts of the
server and of the in-process engine agree.

Two fixtures for the handling of text that is not valid UTF-8 are built in:
the check mark is three byte tokens, so a token limit that ends inside it cuts
a character; and when a prompt that ends with a line feed (every chat prompt
does) holds the trigger character \u4e71, one attention head notices it and the
reply (and each repetition of the sentence) starts with the check mark's last
two bytes, which begin no character.

With --variant other it writes a second model of another family: the
tokenizer of another vocabulary (so the tokenizer hash differs, and with it
the profile), the same shape, and another fixed sentence,

    Hi from the other tiny model: a second family answers here, until its
    limit.

repeated likewise; it has no trigger fixture. A reply then tells which of
the two models wrote it.

Only the standard library is used.
"""
import argparse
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


# The reply, as the tokens the vocabulary cuts it into (each one a different
# token, so the current token alone says which comes next). The check mark
# U+2713 is three byte tokens.
SENTENCE_PIECES = [b"Hello", b" from", b" the", b" tiny", b" test", b" model", b",", b" chat", b" works",
                   b" ", b"\xe2", b"\x9c", b"\x93", b" and", b" every", b" reply", b" repe", b"ats", b" this",
                   b" sentence", b" until", b" its", b" token", b" limit", b".", b"\n"]
SENTENCE = ("Hello from the tiny test model, chat works \u2713 and every reply repeats this sentence "
            "until its token limit.\n")
# A prompt holding this character starts the reply inside the check mark.
TRIGGER_PIECE = "\u4e71".encode("utf-8")
# The reply's first token when the trigger is present: the check mark's second byte.
TRIGGER_START = 11

# The other variant's reply, cut likewise; plain ASCII, every piece one token
# of the GPT-2 vocabulary.
OTHER_SENTENCE_PIECES = [b"Hi", b" from", b" the", b" other", b" tiny", b" model", b":", b" a", b" second",
                         b" family", b" answers", b" here", b",", b" until", b" its", b" limit", b".", b"\n"]
OTHER_SENTENCE = "Hi from the other tiny model: a second family answers here, until its limit.\n"


class Variant:
    """What a model variant says: its sentence, and the trigger fixture or None."""

    def __init__(self, pieces, sentence, trigger_piece, trigger_start):
        self.pieces = pieces
        self.sentence = sentence
        self.trigger_piece = trigger_piece
        self.trigger_start = trigger_start


VARIANTS = {
    "tiny": Variant(SENTENCE_PIECES, SENTENCE, TRIGGER_PIECE, TRIGGER_START),
    "other": Variant(OTHER_SENTENCE_PIECES, OTHER_SENTENCE, None, None),
}

# Residual stream directions (embedding dimensions).
D_ONE = 0        # 1 in every token: the trigger head's query
D_OTHER = 1      # a token outside the sentence
D_KEY = 2        # the trigger token: the trigger head's key and value
D_SEEN = 3       # written by the trigger head when a trigger is in the context
D_STATE = 4      # D_STATE + i: the sentence's token i


def byte_decoder():
    """The byte-level BPE vocabulary's map from its printable characters back to bytes."""
    printable = list(range(ord("!"), ord("~") + 1)) + list(range(ord("\xa1"), ord("\xac") + 1)) + \
        list(range(ord("\xae"), ord("\xff") + 1))
    chars = printable[:]
    n = 0
    for b in range(256):
        if b not in printable:
            printable.append(b)
            chars.append(256 + n)
            n += 1
    return {chr(c): b for b, c in zip(printable, chars)}


def token_ids(tokens, pieces):
    decode = byte_decoder()
    index = {}
    for i, t in enumerate(tokens):
        try:
            index.setdefault(bytes(decode[c] for c in t), i)
        except KeyError:
            pass  # a special token, written as text
    missing = [p for p in pieces if p not in index]
    if missing:
        raise ValueError(f"the vocabulary has no token for {missing!r}")
    return [index[p] for p in pieces]


def build_tensors(n_vocab, tokens, n_embd, n_ff, n_layer, n_head, output_scale, variant):
    """The weights: {name: array of floats}, every tensor of the usual llama shapes."""
    if b"".join(variant.pieces) != variant.sentence.encode("utf-8"):
        raise ValueError("the sentence's pieces do not spell the sentence")
    sentence = token_ids(tokens, variant.pieces)
    trigger = token_ids(tokens, [variant.trigger_piece])[0] if variant.trigger_piece is not None else None
    if len(set(sentence)) != len(sentence) or trigger in sentence:
        raise ValueError("the sentence's tokens must differ from each other and from the trigger")
    if D_STATE + len(sentence) > n_embd:
        raise ValueError(f"the sentence needs an embedding of at least {D_STATE + len(sentence)}")
    head_dim = n_embd // n_head
    state = {tok: D_STATE + i for i, tok in enumerate(sentence)}

    embd = array("f", bytes(4 * n_embd * n_vocab))
    for tok in range(n_vocab):
        row = tok * n_embd
        embd[row + D_ONE] = 1.0
        embd[row + state.get(tok, D_OTHER)] = 1.0
    if trigger is not None:
        embd[trigger * n_embd + D_KEY] = 1.0

    # Next token: a sentence token is followed by the next one (the last by
    # the first), any other token by the first. With the trigger seen, the
    # line feed (the end of a chat prompt) is followed by the check mark's
    # second byte instead: the weights 2 (own successor), 1 + 1.5 (the
    # trigger's start) keep every other choice as it was.
    out = array("f", bytes(4 * n_embd * n_vocab))
    for i, tok in enumerate(sentence):
        out[sentence[(i + 1) % len(sentence)] * n_embd + state[tok]] = 2.0
    out[sentence[0] * n_embd + D_OTHER] = 2.0
    if trigger is not None:
        start = sentence[variant.trigger_start] * n_embd
        out[start + state[sentence[-1]]] = 1.0
        out[start + D_SEEN] = 1.5
    for k in range(len(out)):
        out[k] *= output_scale

    def zeros(count):
        return array("f", bytes(4 * count))

    def ones(count):
        return array("f", [1.0] * count)

    t = {"token_embd.weight": embd, "output_norm.weight": ones(n_embd), "output.weight": out}
    for i in range(n_layer):
        p = f"blk.{i}."
        t[p + "attn_norm.weight"] = ones(n_embd)
        t[p + "ffn_norm.weight"] = ones(n_embd)
        for name in ("attn_q", "attn_k", "attn_v", "attn_output"):
            t[p + name + ".weight"] = zeros(n_embd * n_embd)
        for name in ("ffn_gate", "ffn_up", "ffn_down"):
            t[p + name + ".weight"] = zeros(n_embd * n_ff)

    # The trigger head (first layer, first head): every position's query and
    # the trigger token's key lie in the head's last rotary pair, which turns
    # by 1e4^(-7/8) radians a position, so over a context of 4096 tokens the
    # score keeps at least a quarter of its size. Weights are [output][input].
    # Normalised, a component of 1 reads about 5, so the score (query times
    # key over 4) is near 120 for a trigger close by and above 30 for one
    # 4096 tokens back, and 0 for every other token: the head reads the
    # trigger's value alone.
    if trigger is None:
        return t
    p = "blk.0."
    q, k, v, o = (t[p + n + ".weight"] for n in ("attn_q", "attn_k", "attn_v", "attn_output"))
    for d in (head_dim - 2, head_dim - 1):
        q[d * n_embd + D_ONE] = 3.0
        k[d * n_embd + D_KEY] = 3.0
    # The value carries D_SEEN = 1 into the residual: the successor weights
    # above hold for anything between 2/3 and 4/3.
    v[0 * n_embd + D_KEY] = 1.0
    o[D_SEEN * n_embd + 0] = (3.0 / n_embd) ** 0.5
    return t


def build(args):
    vocab_kv = read_metadata(args.vocab)
    tokens = vocab_kv["tokenizer.ggml.tokens"][1][1]
    n_vocab = len(tokens)
    n_embd, n_ff, n_layer, n_head = args.embd, args.ff, args.layers, args.heads
    weights = build_tensors(n_vocab, tokens, n_embd, n_ff, n_layer, n_head, args.output_scale,
                            VARIANTS[args.variant])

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

    shapes = [
        ("token_embd.weight", (n_embd, n_vocab)),
        ("output_norm.weight", (n_embd,)),
        ("output.weight", (n_embd, n_vocab)),
    ]
    for i in range(n_layer):
        p = f"blk.{i}."
        shapes += [
            (p + "attn_norm.weight", (n_embd,)),
            (p + "attn_q.weight", (n_embd, n_embd)),
            (p + "attn_k.weight", (n_embd, n_embd)),
            (p + "attn_v.weight", (n_embd, n_embd)),
            (p + "attn_output.weight", (n_embd, n_embd)),
            (p + "ffn_norm.weight", (n_embd,)),
            (p + "ffn_gate.weight", (n_embd, n_ff)),
            (p + "ffn_up.weight", (n_embd, n_ff)),
            (p + "ffn_down.weight", (n_ff, n_embd)),
        ]

    header = [GGUF_MAGIC, struct.pack("<IQQ", GGUF_VERSION, len(shapes), len(kv))]
    for key, t, v in kv:
        header += [pack_string(key), struct.pack("<I", t), pack_value(t, v)]
    data = []
    offset = 0
    for name, dims in shapes:
        values = weights[name]
        header += [pack_string(name), struct.pack("<I", len(dims)),
                   struct.pack("<%dQ" % len(dims), *dims), struct.pack("<IQ", GGML_TYPE_F32, offset)]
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
    p.add_argument("--variant", choices=sorted(VARIANTS), default="tiny",
                   help="which sentence the model answers: the tiny model's, or the other family's")
    p.add_argument("--name", default="corvandel-tiny")
    p.add_argument("--embd", type=int, default=64)
    p.add_argument("--ff", type=int, default=128)
    p.add_argument("--layers", type=int, default=2)
    p.add_argument("--heads", type=int, default=4)
    p.add_argument("--context", type=int, default=2048)
    p.add_argument("--output-scale", type=float, default=10.0)
    args = p.parse_args()
    blob = build(args)
    tmp = args.out + ".tmp"
    with open(tmp, "wb") as f:
        f.write(blob)
    import os
    os.replace(tmp, args.out)


if __name__ == "__main__":
    main()
