#!/usr/bin/env python3
"""Exports the models of make_models.py to ONNX, for the onnxruntime reference of
bench/router_inference.sh.

    export_onnx.py MODELS_DIR OUT_DIR

Reads config.json and model.safetensors of the three folders make_models.py wrote and builds
each model as a small torch module that does the work plovrek's forward pass does
(src/signals/nn):

  embedding.onnx   the MiniLM BERT encoder, mean of the attended tokens' last hidden states,
                   L2-normalised: `embedding` [batch, hidden]
  fact-check.onnx  the ModernBERT classifier: rotary embeddings, global attention on every
                   global_attn_every_n_layers-th layer and a window of local_attention / 2
                   either side on the others, GELU-gated MLP, final norm, mean pooling, head
                   (dense, GELU, norm) and classifier: `probabilities` [batch, labels]
  domain.onnx      the BERT-base encoder below `bert.`, pooler (dense, tanh) on the first token
                   and classifier: `probabilities` [batch, labels]

Each takes input_ids and attention_mask, int64 [batch, sequence], both axes dynamic (opset 14).
Before exporting, each model's outputs for a padded batch are checked against each text run
alone; OUT_DIR/check.json keeps a padded batch and its torch outputs, for the harness's --check
against onnxruntime.

Needs torch (Debian: python3-torch, which brings numpy); neither onnx nor safetensors is needed.
"""

import argparse
import json
import math
import os
import sys

import numpy as np
import torch
from torch import nn

CHECK_TOLERANCE = 1e-4
SEED = 20261217


def read_safetensors(path):
    """name -> float32 tensor, read with numpy (F32 only, as make_models.py writes)."""
    with open(path, "rb") as f:
        size = int.from_bytes(f.read(8), "little")
        header = json.loads(f.read(size))
        data = np.fromfile(f, dtype=np.uint8)
    tensors = {}
    for name, entry in header.items():
        if name == "__metadata__":
            continue
        if entry["dtype"] != "F32":
            raise ValueError(f"{path}: {name} is {entry['dtype']}, only F32 is read")
        begin, end = entry["data_offsets"]
        values = data[begin:end].view("<f4").reshape(entry["shape"])
        tensors[name] = torch.from_numpy(values.copy())
    return tensors


def read_folder(folder):
    with open(os.path.join(folder, "config.json"), encoding="utf-8") as f:
        config = json.load(f)
    return config, read_safetensors(os.path.join(folder, "model.safetensors"))


def key_bias(allowed):
    """0 where a key is attended, the lowest float elsewhere (as plovrek's masks). A row with no
    allowed key stays finite, so padded rows never turn into NaN."""
    return (~allowed).to(torch.float32) * torch.finfo(torch.float32).min


def attend(q, k, v, bias, d):
    """q, k, v [batch, heads, length, d]; bias broadcast to [batch, heads, length, length]."""
    scores = torch.matmul(q, k.transpose(-1, -2)) * (1.0 / math.sqrt(d)) + bias
    return torch.matmul(torch.softmax(scores, dim=-1), v)


def heads_first(x, heads):
    b, length, width = x.shape
    return x.view(b, length, heads, width // heads).transpose(1, 2)


def heads_last(x):
    b, heads, length, d = x.shape
    return x.transpose(1, 2).reshape(b, length, heads * d)


def masked_mean(hidden, mask):
    m = mask.unsqueeze(-1).to(hidden.dtype)
    return (hidden * m).sum(dim=1) / m.sum(dim=1)


# ---------------------------------------------------------------------------------------------
# BERT


class BertLayer(nn.Module):
    def __init__(self, h, inner, heads, eps):
        super().__init__()
        self.heads = heads
        self.d = h // heads
        self.query, self.key, self.value = nn.Linear(h, h), nn.Linear(h, h), nn.Linear(h, h)
        self.attention_output = nn.Linear(h, h)
        self.attention_norm = nn.LayerNorm(h, eps=eps)
        self.intermediate = nn.Linear(h, inner)
        self.output = nn.Linear(inner, h)
        self.output_norm = nn.LayerNorm(h, eps=eps)

    def forward(self, x, bias):
        q, k, v = (heads_first(f(x), self.heads) for f in (self.query, self.key, self.value))
        context = heads_last(attend(q, k, v, bias, self.d))
        x = self.attention_norm(x + self.attention_output(context))
        return self.output_norm(x + self.output(nn.functional.gelu(self.intermediate(x))))


class BertEncoder(nn.Module):
    def __init__(self, config):
        super().__init__()
        if config.get("hidden_act", "gelu") != "gelu":
            raise ValueError(f"hidden_act {config['hidden_act']}: only gelu is built")
        h = config["hidden_size"]
        eps = config.get("layer_norm_eps", 1e-12)
        self.word = nn.Embedding(config["vocab_size"], h)
        self.position = nn.Embedding(config["max_position_embeddings"], h)
        self.token_type = nn.Embedding(config.get("type_vocab_size", 2), h)
        self.norm = nn.LayerNorm(h, eps=eps)
        self.layers = nn.ModuleList(
            BertLayer(h, config["intermediate_size"], config["num_attention_heads"], eps)
            for _ in range(config["num_hidden_layers"]))

    def load(self, tensors, prefix):
        def set_linear(module, name):
            module.weight.data = tensors[name + ".weight"]
            module.bias.data = tensors[name + ".bias"]

        self.word.weight.data = tensors[prefix + "embeddings.word_embeddings.weight"]
        self.position.weight.data = tensors[prefix + "embeddings.position_embeddings.weight"]
        self.token_type.weight.data = tensors[prefix + "embeddings.token_type_embeddings.weight"]
        set_linear(self.norm, prefix + "embeddings.LayerNorm")
        for i, layer in enumerate(self.layers):
            p = f"{prefix}encoder.layer.{i}."
            set_linear(layer.query, p + "attention.self.query")
            set_linear(layer.key, p + "attention.self.key")
            set_linear(layer.value, p + "attention.self.value")
            set_linear(layer.attention_output, p + "attention.output.dense")
            set_linear(layer.attention_norm, p + "attention.output.LayerNorm")
            set_linear(layer.intermediate, p + "intermediate.dense")
            set_linear(layer.output, p + "output.dense")
            set_linear(layer.output_norm, p + "output.LayerNorm")

    def forward(self, input_ids, attention_mask):
        positions = torch.arange(input_ids.shape[1], device=input_ids.device)
        # Token types are all 0, as plovrek feeds them.
        x = self.word(input_ids) + self.position(positions) + self.token_type.weight[0]
        x = self.norm(x)
        bias = key_bias(attention_mask[:, None, None, :] != 0)
        for layer in self.layers:
            x = layer(x, bias)
        return x


class SentenceEmbedding(nn.Module):
    """plovrek's embedding signal: mean of the attended tokens, then L2 normalisation."""

    def __init__(self, config, tensors):
        super().__init__()
        self.encoder = BertEncoder(config)
        at_root = "embeddings.word_embeddings.weight" in tensors
        self.encoder.load(tensors, "" if at_root else config["model_type"] + ".")

    def features(self, input_ids, attention_mask):
        return masked_mean(self.encoder(input_ids, attention_mask), attention_mask)

    def forward(self, input_ids, attention_mask):
        pooled = self.features(input_ids, attention_mask)
        return pooled / pooled.norm(dim=-1, keepdim=True)


class BertClassifier(nn.Module):
    """plovrek's sequence classifier: pooler (dense, tanh) on the first token, classifier,
    softmax."""

    def __init__(self, config, tensors):
        super().__init__()
        h = config["hidden_size"]
        labels = tensors["classifier.weight"].shape[0]
        self.encoder = BertEncoder(config)
        self.encoder.load(tensors, "bert.")
        self.pooler = nn.Linear(h, h)
        self.classifier = nn.Linear(h, labels)
        self.pooler.weight.data = tensors["bert.pooler.dense.weight"]
        self.pooler.bias.data = tensors["bert.pooler.dense.bias"]
        self.classifier.weight.data = tensors["classifier.weight"]
        self.classifier.bias.data = tensors["classifier.bias"]

    def features(self, input_ids, attention_mask):
        return self.encoder(input_ids, attention_mask)[:, 0]

    def forward(self, input_ids, attention_mask):
        first = self.features(input_ids, attention_mask)
        return torch.softmax(self.classifier(torch.tanh(self.pooler(first))), dim=-1)


# ---------------------------------------------------------------------------------------------
# ModernBERT


def layer_norm(h, eps, tensors, name):
    """LayerNorm with the checkpoint's weight and its bias if it has one."""
    norm = nn.LayerNorm(h, eps=eps, elementwise_affine=True)
    norm.weight.data = tensors[name + ".weight"]
    if name + ".bias" in tensors:
        norm.bias.data = tensors[name + ".bias"]
    else:
        norm.bias = None
    return norm


def linear(tensors, name):
    weight = tensors[name + ".weight"]
    out = nn.Linear(weight.shape[1], weight.shape[0], bias=name + ".bias" in tensors)
    out.weight.data = weight
    if out.bias is not None:
        out.bias.data = tensors[name + ".bias"]
    return out


def rotary(angles):
    return torch.cos(angles), torch.sin(angles)


def rotate(x, cos, sin):
    """Rotate-half RoPE: x [batch, heads, length, d], cos and sin [length, d / 2]."""
    half = x.shape[-1] // 2
    a, b = x[..., :half], x[..., half:]
    return torch.cat((a * cos - b * sin, b * cos + a * sin), dim=-1)


class ModernBertLayer(nn.Module):
    def __init__(self, config, tensors, i, eps):
        super().__init__()
        h = config["hidden_size"]
        p = f"model.layers.{i}."
        self.heads = config["num_attention_heads"]
        self.inner = config["intermediate_size"]
        self.global_ = i % config["global_attn_every_n_layers"] == 0
        self.d = h // self.heads
        # The first layer has no attention norm.
        self.attn_norm = layer_norm(h, eps, tensors, p + "attn_norm") if i > 0 else nn.Identity()
        self.wqkv = linear(tensors, p + "attn.Wqkv")
        self.wo = linear(tensors, p + "attn.Wo")
        self.mlp_norm = layer_norm(h, eps, tensors, p + "mlp_norm")
        self.wi = linear(tensors, p + "mlp.Wi")
        self.mlp_wo = linear(tensors, p + "mlp.Wo")

    def forward(self, x, bias, cos, sin):
        b, length, _ = x.shape
        qkv = self.wqkv(self.attn_norm(x)).view(b, length, 3, self.heads, self.d)
        q, k, v = (qkv[:, :, i].transpose(1, 2) for i in range(3))
        q, k = rotate(q, cos, sin), rotate(k, cos, sin)
        context = attend(q, k, v, bias, self.d)
        x = x + self.wo(heads_last(context))
        a, g = self.wi(self.mlp_norm(x)).split(self.inner, dim=-1)
        return x + self.mlp_wo(nn.functional.gelu(a) * g)


class ModernBertClassifier(nn.Module):
    def __init__(self, config, tensors):
        super().__init__()
        if config.get("hidden_activation", "gelu") != "gelu":
            raise ValueError(f"hidden_activation {config['hidden_activation']}: only gelu")
        if config.get("classifier_activation", "gelu") != "gelu":
            raise ValueError("classifier_activation: only gelu is built")
        h = config["hidden_size"]
        eps = config.get("layer_norm_eps", config.get("norm_eps", 1e-5))
        self.half_window = config["local_attention"] // 2
        self.mean = config.get("classifier_pooling", "cls").lower() == "mean"
        d = h // config["num_attention_heads"]
        # θ^(−2j/d) in double, as plovrek makes its tables.
        for kind in ("global", "local"):
            theta = config[kind + "_rope_theta"]
            inv_freq = 1.0 / np.power(theta, np.arange(0, d, 2, dtype=np.float64) / d)
            self.register_buffer(kind + "_inv_freq", torch.from_numpy(inv_freq.astype(np.float32)))
        self.tokens = nn.Embedding(config["vocab_size"], h)
        self.tokens.weight.data = tensors["model.embeddings.tok_embeddings.weight"]
        self.embedding_norm = layer_norm(h, eps, tensors, "model.embeddings.norm")
        self.layers = nn.ModuleList(ModernBertLayer(config, tensors, i, eps)
                                    for i in range(config["num_hidden_layers"]))
        self.final_norm = layer_norm(h, eps, tensors, "model.final_norm")
        self.head_dense = linear(tensors, "head.dense")
        self.head_norm = layer_norm(h, eps, tensors, "head.norm")
        self.classifier = linear(tensors, "classifier")

    def features(self, input_ids, attention_mask):
        """The pooled final hidden states, the head's input."""
        x = self.embedding_norm(self.tokens(input_ids))
        keys = attention_mask[:, None, None, :] != 0
        positions = torch.arange(input_ids.shape[1], device=input_ids.device)
        near = (positions[:, None] - positions[None, :]).abs() <= self.half_window
        # The masks and rotary tables of the two kinds of layer, made once a pass.
        angles = positions.to(torch.float32)[:, None]
        global_ = (key_bias(keys), *rotary(angles * self.global_inv_freq[None, :]))
        local = (key_bias(keys & near[None, None]), *rotary(angles * self.local_inv_freq[None, :]))
        for layer in self.layers:
            x = layer(x, *(global_ if layer.global_ else local))
        x = self.final_norm(x)
        return masked_mean(x, attention_mask) if self.mean else x[:, 0]

    def forward(self, input_ids, attention_mask):
        pooled = self.features(input_ids, attention_mask)
        dense = self.head_norm(nn.functional.gelu(self.head_dense(pooled)))
        return torch.softmax(self.classifier(dense), dim=-1)


# ---------------------------------------------------------------------------------------------


MODELS = {
    # name: (folder below MODELS_DIR, module, output name)
    "embedding": ("minilm", SentenceEmbedding, "embedding"),
    "fact-check": (os.path.join("hub", "models--plovrek--fact-check-classifier"),
                   ModernBertClassifier, "probabilities"),
    "domain": ("domain", BertClassifier, "probabilities"),
}


def padded_batch(lengths, vocab, pad, generator):
    """Random ids of the given lengths, right-padded with `pad`, and their mask."""
    longest = max(lengths)
    ids = torch.full((len(lengths), longest), pad, dtype=torch.int64)
    mask = torch.zeros((len(lengths), longest), dtype=torch.int64)
    for row, n in enumerate(lengths):
        ids[row, :n] = torch.randint(0, vocab, (n,), generator=generator)
        mask[row, :n] = 1
    return ids, mask


def check_batching(name, model, vocab, pad, generator):
    """A padded batch gives each text what it gives alone: the outputs, and the pooled hidden
    states the head reads (random weights leave the classifiers' probabilities near uniform,
    which would hide a difference)."""
    # Longer than the local window (128) and of several lengths, so padding and the window
    # both matter.
    lengths = [200, 131, 57, 7]
    ids, mask = padded_batch(lengths, vocab, pad, generator)
    worst = 0.0
    with torch.no_grad():
        for run in (model.features, model):
            together = run(ids, mask)
            for row, n in enumerate(lengths):
                alone = run(ids[row:row + 1, :n], mask[row:row + 1, :n])
                worst = max(worst, (together[row] - alone[0]).abs().max().item())
    print(f"{name}: batch of {lengths} against each alone: max |difference| {worst:.2e}")
    if not worst <= CHECK_TOLERANCE:
        raise SystemExit(f"{name}: a padded batch differs from its texts run alone")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("models")
    parser.add_argument("out")
    args = parser.parse_args()
    os.makedirs(args.out, exist_ok=True)
    torch.manual_seed(SEED)
    generator = torch.Generator().manual_seed(SEED)
    checks = {}
    for name, (folder, build, output) in MODELS.items():
        config, tensors = read_folder(os.path.join(args.models, folder))
        model = build(config, tensors).eval()
        del tensors
        vocab = config["vocab_size"]
        pad = config.get("pad_token_id", 0)
        check_batching(name, model, vocab, pad, generator)

        # Traced at one shape; check.json holds another, so the harness's check exercises the
        # dynamic axes too.
        example = padded_batch([16, 9], vocab, pad, generator)
        path = os.path.join(args.out, name + ".onnx")
        with torch.no_grad():
            torch.onnx.export(
                model, example, path, input_names=["input_ids", "attention_mask"],
                output_names=[output], opset_version=14, do_constant_folding=True,
                dynamic_axes={"input_ids": {0: "batch", 1: "sequence"},
                              "attention_mask": {0: "batch", 1: "sequence"},
                              output: {0: "batch"}})
            ids, mask = padded_batch([150, 41, 3], vocab, pad, generator)
            expected = model(ids, mask)
        checks[name] = {"output": output, "input_ids": ids.tolist(),
                        "attention_mask": mask.tolist(), "expected": expected.tolist()}
        print(f"{name}: wrote {path} ({os.path.getsize(path) / 2**20:.0f} MiB)")
    with open(os.path.join(args.out, "check.json"), "w", encoding="utf-8") as f:
        json.dump({"tolerance": CHECK_TOLERANCE, "models": checks}, f)


if __name__ == "__main__":
    sys.exit(main())
