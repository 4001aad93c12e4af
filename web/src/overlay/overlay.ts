import "./overlay.css";
import { browserClock, startOverlay } from "./view";

startOverlay(document, browserClock()).catch((error) => console.error(`[dorima] overlay failed to start: ${error}`));
