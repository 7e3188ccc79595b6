#!/usr/bin/env python3
"""Writes the three local models of bench/router_inference.sh with random weights.

    make_models.py OUT_DIR [--shape real|tiny] PROMPT_FILE...

OUT_DIR/minilm/              sentence-embedding BERT (MiniLM-L6: 6 layers, 384 wide, 12 heads,
                             intermediate 1536), tensors at the root as sentence-transformers
                             ships them
OUT_DIR/hub/models--plovrek--fact-check-classifier/
                             ModernBERT-base sequence classifier (22 layers, 768 wide, 12 heads,
                             intermediate 1152, global attention every 3rd layer, local window
                             128), labels NO_FACT_CHECK_NEEDED / FACT_CHECK_NEEDED; the server
                             finds it in its model cache (PLOVREK_ONNX_MODELS_DIR=OUT_DIR/hub)
OUT_DIR/domain/              BERT-base sequence classifier (12 layers, 768 wide, 12 heads,
                             intermediate 3072) below `bert.`, pooler and a head of the 14
                             MMLU-Pro categories, with category_mapping.json

Each folder has config.json, tokenizer.json and an F32 model.safetensors, the files the
server's loader reads. The tokenizers are generated: a WordPiece vocabulary of 30522 entries
(BERT's special ids) and a byte-level BPE of 50368 (ModernBERT's special ids), both holding
every word of the prompt files whole, as a real vocabulary holds common English words, so a
prompt has about as many tokens as it would with the published tokenizers. --shape=tiny keeps
the vocabularies and writes 2- or 3-layer, 32-wide encoders, for a smoke run.

Needs numpy (Debian: python3-numpy). Seeded: two runs write identical files.
"""

import argparse
import json
import os
import re
import struct
import sys
import unicodedata

import numpy as np

SEED = 20261217

SHAPES = {
    "real": {
        "minilm": dict(layers=6, hidden=384, heads=12, intermediate=1536),
        "modernbert": dict(layers=22, hidden=768, heads=12, intermediate=1152),
        "domain": dict(layers=12, hidden=768, heads=12, intermediate=3072),
    },
    "tiny": {
        "minilm": dict(layers=2, hidden=32, heads=4, intermediate=64),
        "modernbert": dict(layers=3, hidden=32, heads=4, intermediate=48),
        "domain": dict(layers=2, hidden=32, heads=4, intermediate=64),
    },
}

BERT_VOCAB = 30522
BERT_POSITIONS = 512
MODERNBERT_VOCAB = 50368
MODERNBERT_POSITIONS = 8192

# The categories of the domain classifier, in index order.
MMLU_PRO_CATEGORIES = [
    "biology", "business", "chemistry", "computer science", "economics", "engineering",
    "health", "history", "law", "math", "other", "philosophy", "physics", "psychology",
]
FACT_CHECK_LABELS = ["NO_FACT_CHECK_NEEDED", "FACT_CHECK_NEEDED"]


# ---------------------------------------------------------------------------------------------
# safetensors


def write_safetensors(path, tensors, rng):
    """tensors: (name, shape, kind) in file order; kind "ones", "zeros" or "normal"."""
    header = {}
    offset = 0
    for name, shape, _ in tensors:
        size = 4 * int(np.prod(shape))
        header[name] = {"dtype": "F32", "shape": list(shape),
                        "data_offsets": [offset, offset + size]}
        offset += size
    text = json.dumps(header, separators=(",", ":")).encode()
    text += b" " * (-len(text) % 8)
    with open(path, "wb") as out:
        out.write(struct.pack("<Q", len(text)))
        out.write(text)
        for _, shape, kind in tensors:
            if kind == "ones":
                values = np.ones(shape, dtype=np.float32)
            elif kind == "zeros":
                values = np.zeros(shape, dtype=np.float32)
            else:
                # BERT's initialiser: normal with standard deviation 0.02.
                values = rng.standard_normal(shape, dtype=np.float32) * np.float32(0.02)
            out.write(values.astype("<f4", copy=False).tobytes())


def bert_tensors(prefix, s, vocab, with_pooler):
    h, inner = s["hidden"], s["intermediate"]
    out = []

    def dense(name, rows, cols):
        out.append((name + ".weight", (rows, cols), "normal"))
        out.append((name + ".bias", (rows,), "zeros"))

    def norm(name):
        out.append((name + ".weight", (h,), "ones"))
        out.append((name + ".bias", (h,), "zeros"))

    out.append((prefix + "embeddings.word_embeddings.weight", (vocab, h), "normal"))
    out.append((prefix + "embeddings.position_embeddings.weight", (BERT_POSITIONS, h), "normal"))
    out.append((prefix + "embeddings.token_type_embeddings.weight", (2, h), "normal"))
    norm(prefix + "embeddings.LayerNorm")
    for i in range(s["layers"]):
        p = f"{prefix}encoder.layer.{i}."
        for part in ("query", "key", "value"):
            dense(p + "attention.self." + part, h, h)
        dense(p + "attention.output.dense", h, h)
        norm(p + "attention.output.LayerNorm")
        dense(p + "intermediate.dense", inner, h)
        dense(p + "output.dense", h, inner)
        norm(p + "output.LayerNorm")
    if with_pooler:
        dense(prefix + "pooler.dense", h, h)
    return out


def bert_config(s, extra):
    config = {
        "architectures": ["BertModel"],
        "model_type": "bert",
        "vocab_size": BERT_VOCAB,
        "hidden_size": s["hidden"],
        "num_hidden_layers": s["layers"],
        "num_attention_heads": s["heads"],
        "intermediate_size": s["intermediate"],
        "hidden_act": "gelu",
        "hidden_dropout_prob": 0.1,
        "attention_probs_dropout_prob": 0.1,
        "max_position_embeddings": BERT_POSITIONS,
        "type_vocab_size": 2,
        "initializer_range": 0.02,
        "layer_norm_eps": 1e-12,
        "pad_token_id": 0,
        "position_embedding_type": "absolute",
    }
    config.update(extra)
    return config


def modernbert_tensors(s, labels):
    h, inner = s["hidden"], s["intermediate"]
    # ModernBERT-base has no biases but the classifier's.
    out = [("model.embeddings.tok_embeddings.weight", (MODERNBERT_VOCAB, h), "normal"),
           ("model.embeddings.norm.weight", (h,), "ones")]
    for i in range(s["layers"]):
        p = f"model.layers.{i}."
        if i > 0:
            out.append((p + "attn_norm.weight", (h,), "ones"))
        out.append((p + "attn.Wqkv.weight", (3 * h, h), "normal"))
        out.append((p + "attn.Wo.weight", (h, h), "normal"))
        out.append((p + "mlp_norm.weight", (h,), "ones"))
        out.append((p + "mlp.Wi.weight", (2 * inner, h), "normal"))
        out.append((p + "mlp.Wo.weight", (h, inner), "normal"))
    out += [("model.final_norm.weight", (h,), "ones"),
            ("head.dense.weight", (h, h), "normal"),
            ("head.norm.weight", (h,), "ones"),
            ("classifier.weight", (labels, h), "normal"),
            ("classifier.bias", (labels,), "zeros")]
    return out


# ---------------------------------------------------------------------------------------------
# WordPiece (BERT uncased)


def bert_words(text):
    """The prompt's words as BertNormalizer (lower case, accents stripped) and BertPreTokenizer
    leave them."""
    text = unicodedata.normalize("NFD", text.lower())
    text = "".join(c for c in text if unicodedata.category(c) != "Mn")
    return re.findall(r"[^\W_]+", text)


def wordpiece_vocab(prompts):
    # BERT's layout: [PAD] 0, [unused0..98], [UNK] 100, [CLS] 101, [SEP] 102, [MASK] 103.
    vocab = ["[PAD]"] + [f"[unused{i}]" for i in range(99)] + ["[UNK]", "[CLS]", "[SEP]", "[MASK]"]
    vocab += list("!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~")
    vocab += list("0123456789abcdefghijklmnopqrstuvwxyz")
    for text in prompts:
        vocab += bert_words(text)
    # Continuations, so any other word splits into known pieces: letters, and digit groups of up
    # to three (a request counter is three or so pieces, as with BERT's own vocabulary).
    vocab += ["##" + c for c in "abcdefghijklmnopqrstuvwxyz"]
    vocab += ["##" + str(i) for i in range(10)]
    vocab += [f"##{i:02d}" for i in range(100)] + [f"##{i:03d}" for i in range(1000)]
    vocab += [str(i) for i in range(10, 1000)]
    vocab = list(dict.fromkeys(vocab))
    vocab += [f"[unused_fill{i}]" for i in range(BERT_VOCAB - len(vocab))]
    assert len(vocab) == BERT_VOCAB, len(vocab)
    return vocab


def cls_sep_template(cls_id, sep_id):
    """The post-processor both tokenizers share: [CLS] A [SEP], and [CLS] A [SEP] B [SEP]."""
    return {
        "type": "TemplateProcessing",
        "single": [{"SpecialToken": {"id": "[CLS]", "type_id": 0}},
                   {"Sequence": {"id": "A", "type_id": 0}},
                   {"SpecialToken": {"id": "[SEP]", "type_id": 0}}],
        "pair": [{"SpecialToken": {"id": "[CLS]", "type_id": 0}},
                 {"Sequence": {"id": "A", "type_id": 0}},
                 {"SpecialToken": {"id": "[SEP]", "type_id": 0}},
                 {"Sequence": {"id": "B", "type_id": 1}},
                 {"SpecialToken": {"id": "[SEP]", "type_id": 1}}],
        "special_tokens": {
            "[CLS]": {"id": "[CLS]", "ids": [cls_id], "tokens": ["[CLS]"]},
            "[SEP]": {"id": "[SEP]", "ids": [sep_id], "tokens": ["[SEP]"]}},
    }


def wordpiece_tokenizer(vocab):
    ids = {token: i for i, token in enumerate(vocab)}
    specials = ["[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]"]
    return {
        "version": "1.0",
        "truncation": None,
        "padding": None,
        "added_tokens": [
            {"id": ids[t], "content": t, "single_word": False, "lstrip": False, "rstrip": False,
             "normalized": False, "special": True} for t in specials],
        "normalizer": {"type": "BertNormalizer", "clean_text": True,
                       "handle_chinese_chars": True, "strip_accents": None, "lowercase": True},
        "pre_tokenizer": {"type": "BertPreTokenizer"},
        "post_processor": cls_sep_template(ids["[CLS]"], ids["[SEP]"]),
        "decoder": {"type": "WordPiece", "prefix": "##", "cleanup": True},
        "model": {"type": "WordPiece", "unk_token": "[UNK]", "continuing_subword_prefix": "##",
                  "max_input_chars_per_word": 100, "vocab": ids},
    }


# ---------------------------------------------------------------------------------------------
# Byte-level BPE (ModernBERT)


def byte_to_unicode():
    """GPT-2's map of the 256 bytes to printable characters."""
    keep = (list(range(ord("!"), ord("~") + 1)) + list(range(ord("¡"), ord("¬") + 1))
            + list(range(ord("®"), ord("ÿ") + 1)))
    chars = keep[:]
    n = 0
    for b in range(256):
        if b not in keep:
            keep.append(b)
            chars.append(256 + n)
            n += 1
    return dict(zip(keep, map(chr, chars)))


def bpe_pieces(text):
    """The letter and digit runs of the text with their leading space, as ByteLevel's regex
    splits them (punctuation runs stay bytes or short merges of their own)."""
    return re.findall(r" ?[^\W\d_]+| ?\d+", unicodedata.normalize("NFC", text))


def bpe_vocab_and_merges(prompts):
    to_char = byte_to_unicode()
    vocab = [to_char[b] for b in range(256)]
    merges = []
    known = set(vocab)
    for text in prompts:
        for piece in bpe_pieces(text):
            symbols = [to_char[b] for b in piece.encode()]
            # One merge per step, left to right: the piece becomes one token.
            current = symbols[0]
            for symbol in symbols[1:]:
                joined = current + symbol
                if joined not in known:
                    known.add(joined)
                    vocab.append(joined)
                    merges.append(f"{current} {symbol}")
                current = joined
    # ModernBERT's special tokens sit at 50280-50284; the rest is filler.
    specials = {50280: "[UNK]", 50281: "[CLS]", 50282: "[SEP]", 50283: "[PAD]", 50284: "[MASK]"}
    assert len(vocab) < min(specials)
    full = vocab + [specials.get(i, f"<|fill{i}|>") for i in range(len(vocab), MODERNBERT_VOCAB)]
    return {token: i for i, token in enumerate(full)}, merges, specials


def bpe_tokenizer(prompts):
    ids, merges, specials = bpe_vocab_and_merges(prompts)
    added = [{"id": i, "content": t, "single_word": False, "lstrip": t == "[MASK]",
              "rstrip": False, "normalized": False, "special": True}
             for i, t in sorted(specials.items())]
    return {
        "version": "1.0",
        "truncation": None,
        "padding": None,
        "added_tokens": added,
        "normalizer": {"type": "NFC"},
        "pre_tokenizer": {"type": "ByteLevel", "add_prefix_space": False, "trim_offsets": True,
                          "use_regex": True},
        "post_processor": cls_sep_template(50281, 50282),
        "decoder": {"type": "ByteLevel", "add_prefix_space": True, "trim_offsets": True,
                    "use_regex": True},
        "model": {"type": "BPE", "dropout": None, "unk_token": None,
                  "continuing_subword_prefix": "", "end_of_word_suffix": "", "fuse_unk": False,
                  "byte_fallback": False, "ignore_merges": False, "vocab": ids,
                  "merges": merges},
    }


# ---------------------------------------------------------------------------------------------


def write_json(path, value):
    with open(path, "w", encoding="utf-8") as out:
        json.dump(value, out, ensure_ascii=False)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("out")
    parser.add_argument("--shape", choices=sorted(SHAPES), default="real")
    parser.add_argument("prompts", nargs="+", help="prompt files whose words the vocabularies hold")
    args = parser.parse_args()
    shapes = SHAPES[args.shape]
    prompts = []
    for path in args.prompts:
        with open(path, encoding="utf-8") as f:
            prompts.append(f.read())
    rng = np.random.default_rng(SEED)
    wordpiece = wordpiece_tokenizer(wordpiece_vocab(prompts))

    folder = os.path.join(args.out, "minilm")
    os.makedirs(folder, exist_ok=True)
    s = shapes["minilm"]
    write_safetensors(os.path.join(folder, "model.safetensors"),
                      bert_tensors("", s, BERT_VOCAB, with_pooler=True), rng)
    write_json(os.path.join(folder, "config.json"), bert_config(s, {}))
    write_json(os.path.join(folder, "tokenizer.json"), wordpiece)

    folder = os.path.join(args.out, "hub", "models--plovrek--fact-check-classifier")
    os.makedirs(folder, exist_ok=True)
    s = shapes["modernbert"]
    write_safetensors(os.path.join(folder, "model.safetensors"),
                      modernbert_tensors(s, len(FACT_CHECK_LABELS)), rng)
    write_json(os.path.join(folder, "config.json"), {
        "architectures": ["ModernBertForSequenceClassification"],
        "model_type": "modernbert",
        "vocab_size": MODERNBERT_VOCAB,
        "hidden_size": s["hidden"],
        "num_hidden_layers": s["layers"],
        "num_attention_heads": s["heads"],
        "intermediate_size": s["intermediate"],
        "max_position_embeddings": MODERNBERT_POSITIONS,
        "hidden_activation": "gelu",
        "layer_norm_eps": 1e-05,
        "norm_eps": 1e-05,
        "norm_bias": False,
        "attention_bias": False,
        "mlp_bias": False,
        "classifier_bias": False,
        "global_attn_every_n_layers": 3,
        "local_attention": 128,
        "global_rope_theta": 160000.0,
        "local_rope_theta": 10000.0,
        "pad_token_id": 50283,
        "bos_token_id": 50281,
        "eos_token_id": 50282,
        "cls_token_id": 50281,
        "sep_token_id": 50282,
        "classifier_pooling": "mean",
        "id2label": {str(i): label for i, label in enumerate(FACT_CHECK_LABELS)},
        "label2id": {label: i for i, label in enumerate(FACT_CHECK_LABELS)},
    })
    write_json(os.path.join(folder, "tokenizer.json"), bpe_tokenizer(prompts))

    folder = os.path.join(args.out, "domain")
    os.makedirs(folder, exist_ok=True)
    s = shapes["domain"]
    labels = len(MMLU_PRO_CATEGORIES)
    write_safetensors(os.path.join(folder, "model.safetensors"),
                      bert_tensors("bert.", s, BERT_VOCAB, with_pooler=True)
                      + [("classifier.weight", (labels, s["hidden"]), "normal"),
                         ("classifier.bias", (labels,), "zeros")], rng)
    write_json(os.path.join(folder, "config.json"), bert_config(s, {
        "architectures": ["BertForSequenceClassification"],
        "id2label": {str(i): c for i, c in enumerate(MMLU_PRO_CATEGORIES)},
        "label2id": {c: i for i, c in enumerate(MMLU_PRO_CATEGORIES)},
    }))
    write_json(os.path.join(folder, "tokenizer.json"), wordpiece)
    write_json(os.path.join(folder, "category_mapping.json"), {
        "category_to_idx": {c: i for i, c in enumerate(MMLU_PRO_CATEGORIES)},
        "idx_to_category": {str(i): c for i, c in enumerate(MMLU_PRO_CATEGORIES)},
    })


if __name__ == "__main__":
    sys.exit(main())
