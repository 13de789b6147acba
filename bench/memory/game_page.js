// What a hosted game's page does in its first seconds, in miniature: its
// classes and collections, a saved state read and written as JSON, input
// listeners, a few promises and a canvas drawn on animation frames.
"use strict";
class Brick {
  constructor(id, x, y, z, color) {
    Object.assign(this, { id, x, y, z, color });
  }
  key() {
    return `${this.x},${this.y},${this.z}`;
  }
}
class Scene {
  constructor() {
    this.bricks = new Map();
    this.colors = new Set();
    this.listeners = [];
  }
  add(brick) {
    this.bricks.set(brick.key(), brick);
    this.colors.add(brick.color);
    for (const f of this.listeners) f(brick);
  }
  toJSON() {
    return { bricks: [...this.bricks.values()], colors: [...this.colors] };
  }
}
const scene = new Scene();
const palette = ["#c4281c", "#0d69ac", "#f5cd2f", "#4b974b", "#ffffff"];
scene.listeners.push((b) => b.id % 97 === 0 && console.debug("brick", b.key()));
for (let i = 0; i < 2000; i++) scene.add(new Brick(i, i % 40, (i / 40) | 0, i % 7, palette[i % palette.length]));
const saved = JSON.stringify(scene);
const restored = JSON.parse(saved, (k, v) => (k === "color" ? String(v).toLowerCase() : v));
try {
  localStorage.setItem("save", saved.slice(0, 4096));
} catch (e) {}
const keys = new Map();
addEventListener("keydown", (e) => keys.set(e.code, true));
addEventListener("keyup", (e) => keys.delete(e.code));
addEventListener("pointermove", (e) => (scene.pointer = [e.clientX, e.clientY]));
const canvas = document.createElement("canvas");
canvas.width = 320;
canvas.height = 200;
document.body.append(canvas);
const ctx = canvas.getContext("2d");
let frames = 0;
async function loadLevel(n) {
  await null;
  const level = await new Promise((resolve) => setTimeout(() => resolve({ n, size: restored.bricks.length }), 10));
  return level;
}
function frame(t) {
  ctx.fillStyle = "#202020";
  ctx.fillRect(0, 0, canvas.width, canvas.height);
  for (const b of restored.bricks.slice(0, 200)) {
    ctx.fillStyle = b.color;
    ctx.fillRect(b.x * 8, b.y * 4 + (t / 50) % 4, 7, 3);
  }
  if (++frames < 60) requestAnimationFrame(frame);
}
loadLevel(1).then((level) => {
  document.title = `level ${level.n}: ${level.size} bricks`;
  requestAnimationFrame(frame);
});
