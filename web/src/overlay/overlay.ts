import "../shared/bridge";

console.log("[dorima] overlay started");
