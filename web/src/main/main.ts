import { app } from "../shared/bridge";

// Main window start-up; features wire themselves in here as they are built.
async function start(): Promise<void> {
  const version = await app.getVersion().catch(() => "");
  console.log(`[dorima] main window started${version ? ` (version ${version})` : ""}`);
}

void start();
