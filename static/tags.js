// Editing a host's tags, shared by the host list and the host page: "×" on a chip sends the
// host's tags without that one and "+ tag" opens an input whose tag is appended, each through
// PATCH "/api/v1/hosts/{id}" and each starting from the tags as the edit before left them. The
// element that holds a host's tags carries data-host-id and data-tags and contains the element
// [data-tags-cell] with the chips. Tags go into the page as text, never as markup. Defines the
// global QuillfernTags; loads without a DOM and exports the same object to a module system.
(function (root, factory) {
  "use strict";
  const tags = factory(root);
  if (typeof module === "object" && module && module.exports) module.exports = tags;
  if (root) root.QuillfernTags = tags;
})(typeof globalThis !== "undefined" ? globalThis : this, function (root) {
  "use strict";

  // "a, b,,c" -> ["a", "b", "c"], as the server's splitTags.
  function splitTags(text) {
    return String(text || "")
      .split(",")
      .map((t) => t.trim())
      .filter((t) => t !== "");
  }

  // A new tag as typed: trimmed, every character but letters, digits, "_", "." and "-" dropped.
  function cleanTag(text) {
    return String(text || "")
      .trim()
      .replace(/[^\p{L}\p{N}_.-]/gu, "");
  }

  function el(doc, tag, attrs, text) {
    const e = doc.createElement(tag);
    for (const [k, v] of Object.entries(attrs || {})) e.setAttribute(k, v);
    if (text !== undefined) e.textContent = text;
    return e;
  }

  function drawTags(doc, holder, tags) {
    holder.dataset.tags = tags.join(",");
    const chips = tags.map((t) => {
      const chip = el(doc, "span", { class: "tag" }, t);
      chip.append(el(doc, "button", { type: "button", class: "tag-x", "data-tag-remove": t, "aria-label": "Remove the tag " + t }, "×"));
      return chip;
    });
    const add = el(doc, "button", { type: "button", class: "tag-add", "data-tag-add": "" }, "+ tag");
    holder.querySelector("[data-tags-cell]").replaceChildren(...chips, add);
  }

  // Sends the holder's new tags; redraws them once the server answered, whatever it answered.
  // A request that gets no answer changes nothing.
  function saveTags(doc, holder, tags) {
    root
      .fetch("/api/v1/hosts/" + encodeURIComponent(holder.dataset.hostId), {
        method: "PATCH",
        headers: { "Content-Type": "application/json", Accept: "application/json" },
        body: JSON.stringify({ tags: tags.join(",") }),
      })
      .then(() => drawTags(doc, holder, tags))
      .catch(() => {});
  }

  function startTagInput(doc, holder, button) {
    const input = el(doc, "input", { type: "text", class: "tag-input", placeholder: "e.g. web", "aria-label": "New tag" });
    button.replaceWith(input);
    input.focus();
    let done = false;
    const finish = (commit) => {
      if (done) return;
      done = true;
      const tag = commit ? cleanTag(input.value) : "";
      if (tag) {
        saveTags(doc, holder, [...splitTags(holder.dataset.tags), tag]);
      } else {
        drawTags(doc, holder, splitTags(holder.dataset.tags));
      }
    };
    input.addEventListener("keydown", (e) => {
      if (e.key === "Enter") {
        e.preventDefault();
        finish(true);
      } else if (e.key === "Escape") {
        e.preventDefault();
        finish(false);
      }
    });
    input.addEventListener("blur", () => finish(true));
  }

  // A click on target inside holder: a chip's "×" or "+ tag" starts its edit and answers true;
  // any other click answers false.
  function handleClick(doc, target, holder) {
    const remove = target.closest("[data-tag-remove]");
    if (remove) {
      const gone = remove.getAttribute("data-tag-remove");
      saveTags(doc, holder, splitTags(holder.dataset.tags).filter((t) => t !== gone));
      return true;
    }
    const add = target.closest("[data-tag-add]");
    if (add) {
      startTagInput(doc, holder, add);
      return true;
    }
    return false;
  }

  return { splitTags, cleanTag, el, handleClick };
});
