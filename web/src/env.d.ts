declare const __SERVICE_URL__: string;
